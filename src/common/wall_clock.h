// The calendar time of a moment, local and UTC, through each system's
// thread-safe calls. wall_clock_posix.cc and wall_clock_win.cc implement it;
// the build picks one. Never formats text (local_time.h does).
#pragma once

#include <ctime>

namespace klimora::common {

std::tm local_tm(std::time_t when);
std::tm utc_tm(std::time_t when);

}  // namespace klimora::common
