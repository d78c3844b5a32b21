// Shared by the Windows halves of the platform files only: UTF-8 to and from
// the system's UTF-16, and the system's own words for an error code. Never
// included by portable code.
#pragma once

#include <string>
#include <string_view>

namespace klimora::common::windows {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// The system's text for an error code (GetLastError's), as UTF-8.
std::string error_text(unsigned long code);

}  // namespace klimora::common::windows
