#include "webui/secret.h"

#include <vector>

#include "common/secrets.h"

namespace klimora::webui {

std::string random_secret(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  common::random_bytes(buf.data(), buf.size());
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  common::wipe(buf.data(), buf.size());
  return out;
}

// Every byte is looked at whatever the texts share, so the time taken says
// nothing of how much of the key a caller guessed.
bool same_secret(std::string_view secret, std::string_view offered) {
  if (secret.empty() || secret.size() != offered.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(secret[i]) ^ static_cast<unsigned char>(offered[i])));
  return diff == 0;
}

}  // namespace klimora::webui
