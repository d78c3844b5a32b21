// Secrets in memory: wiping them so the compiler cannot skip it, and the
// system's cryptographic random bytes that make them. secrets_posix.cc and
// secrets_win.cc implement it; the build picks one. Never stores, logs or
// shows a secret.
#pragma once

#include <cstddef>
#include <string>

namespace klimora::common {

// Overwrites the bytes in a way the compiler may not drop.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& secret) { wipe(secret.data(), secret.size()); }

// Fills `size` bytes from the system's cryptographic source (getrandom,
// BCryptGenRandom); raises std::runtime_error when it fails.
void random_bytes(void* out, std::size_t size);

}  // namespace klimora::common
