// Secrets on Windows.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "common/secrets.h"

namespace klimora::common {

void wipe(void* data, std::size_t size) { SecureZeroMemory(data, size); }

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // BCryptGenRandom takes a ULONG count, so a request is filled in chunks of at most 0x10000000
    // bytes; 0x18000000 bytes takes one full chunk, then 0x08000000.
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    // Any nonzero NTSTATUS is a failure; bytes already filled stay in the buffer.
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      throw std::runtime_error("no random bytes: BCryptGenRandom failed");
    p += chunk;
    size -= chunk;
  }
}

}  // namespace klimora::common
