// Secrets on Linux and other POSIX systems.
#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/secrets.h"

namespace klimora::common {

// explicit_bzero is the libc call whose zeroing the compiler may not remove, even when the buffer
// is never read again.
void wipe(void* data, std::size_t size) { explicit_bzero(data, size); }

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may return fewer bytes than asked for, so the loop advances by what it got until
    // size reaches zero.
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also counts as failure, so a call that gives nothing cannot loop forever.
    if (n <= 0) throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace klimora::common
