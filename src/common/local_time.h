// The local wall-clock time as text, for names and records the operator
// reads: backup folders, the run log, the hand-over sheet.
#pragma once

#include <ctime>
#include <string>

namespace klimora::common {

inline constexpr const char* STAMP_FORMAT = "%Y%m%d-%H%M%S";   // backup folder names
inline constexpr const char* RECORD_FORMAT = "%Y-%m-%d %H:%M:%S";  // the run log, the sheet

// `when` in local time through strftime's `format`.
std::string local_time_text(std::time_t when, const char* format);
// Now, in local time.
std::string local_time_now(const char* format);

}  // namespace klimora::common
