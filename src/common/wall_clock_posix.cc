// Calendar times on POSIX systems.
#include "common/wall_clock.h"

namespace klimora::common {

std::tm local_tm(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

std::tm utc_tm(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  return tm;
}

}  // namespace klimora::common
