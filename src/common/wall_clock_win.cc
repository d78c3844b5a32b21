// Calendar times on Windows.
#include "common/wall_clock.h"

namespace klimora::common {

std::tm local_tm(std::time_t when) {
  std::tm tm{};
  localtime_s(&tm, &when);
  return tm;
}

std::tm utc_tm(std::time_t when) {
  std::tm tm{};
  gmtime_s(&tm, &when);
  return tm;
}

}  // namespace klimora::common
