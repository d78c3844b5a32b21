/*
 * Formats local time through local_tm and strftime into 64 bytes; a longer result makes strftime
 * return 0, giving an empty string.
 */
#include "common/local_time.h"

#include "common/wall_clock.h"

namespace klimora::common {

std::string local_time_text(std::time_t when, const char* format) {
  const std::tm tm = local_tm(when);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string local_time_now(const char* format) { return local_time_text(std::time(nullptr), format); }

}  // namespace klimora::common
