#include "webui/secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace klimora::webui {

std::string random_secret(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no random bytes");
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

bool same_secret(std::string_view secret, std::string_view offered) {
  if (secret.empty() || secret.size() != offered.size()) return false;
  return CRYPTO_memcmp(secret.data(), offered.data(), secret.size()) == 0;
}

}  // namespace klimora::webui
