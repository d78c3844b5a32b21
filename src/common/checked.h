// Whole-number arithmetic that says when a result does not fit in 64 bits,
// in standard C++ so that every compiler the program is built with takes it.
// It never wraps around and never hands back a result that does not fit.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace klimora::common {

constexpr std::optional<int64_t> checked_add(int64_t a, int64_t b) noexcept {
  if (b > 0 ? a > std::numeric_limits<int64_t>::max() - b : a < std::numeric_limits<int64_t>::min() - b)
    return std::nullopt;
  return a + b;
}

constexpr std::optional<int64_t> checked_sub(int64_t a, int64_t b) noexcept {
  if (b < 0 ? a > std::numeric_limits<int64_t>::max() + b : a < std::numeric_limits<int64_t>::min() + b)
    return std::nullopt;
  return a - b;
}

constexpr std::optional<int64_t> checked_mul(int64_t a, int64_t b) noexcept {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  if (a == 0 || b == 0) return 0;
  if (a > 0 ? (b > 0 ? a > MAX / b : b < MIN / a) : (b > 0 ? a < MIN / b : a < MAX / b)) return std::nullopt;
  return a * b;
}

// A sum that stays at INT64_MAX once it went beyond: a count too large for
// any run stays too large.
constexpr int64_t saturating_add(int64_t a, int64_t b) noexcept {
  return checked_add(a, b).value_or(std::numeric_limits<int64_t>::max());
}

}  // namespace klimora::common
