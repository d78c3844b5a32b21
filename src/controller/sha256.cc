/*
 * Hashes a byte string with OpenSSL's one-shot EVP_Digest and spells the 32-byte SHA-256 result as
 * 64 lower-case hex characters.
 */
#include "controller/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace klimora::controller {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 could not be computed");
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: a byte 0xa5 gives "a", then "5".
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace klimora::controller
