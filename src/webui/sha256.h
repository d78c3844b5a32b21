// SHA-256 of a byte string, as lower-case hex: what the write backups record
// to tell a backed-up file from one changed or damaged since.
#pragma once

#include <string>
#include <string_view>

namespace klimora::webui {

std::string sha256_hex(std::string_view bytes);

}  // namespace klimora::webui
