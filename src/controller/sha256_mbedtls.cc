// sha256_hex over mbedTLS, for builds whose libssh is built on mbedTLS
// (Windows): the same digest as sha256.cc without a second crypto library.
#include <mbedtls/sha256.h>

#include <stdexcept>

#include "controller/sha256.h"

namespace klimora::controller {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  if (mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest, 0) != 0)
    throw std::runtime_error("SHA-256 could not be computed");
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0f]);
  }
  return out;
}

}  // namespace klimora::controller
