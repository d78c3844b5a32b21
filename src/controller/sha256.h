// SHA-256 of a byte string, as lower-case hex: what the write backups and the
// write journal record to tell a file's bytes from one changed or damaged since.
#pragma once

#include <string>
#include <string_view>

namespace klimora::controller {

std::string sha256_hex(std::string_view bytes);

}  // namespace klimora::controller
