/*
 * Number readers and walkers for serializer documents. int_key reads dictionary keys and id_number
 * reads $id texts; max_id recurses through containers keeping the largest $id, and make_nodes
 * recurses through every container.
 */
#include "json/graph.h"

#include <charconv>

namespace klimora::json {

std::optional<int64_t> int_key(std::string_view key) noexcept {
  if (key.empty()) return std::nullopt;
  // One leading sign is allowed, so "+7" is 7 and "-8" is -8; a lone sign or any other character
  // gives nothing.
  std::string_view digits = key[0] == '-' || key[0] == '+' ? key.substr(1) : key;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return key[0] == '-' ? -v : v;
}

void make_nodes(const Value& v) {
  if (v.is_object()) {
    for (const auto& m : v.as_object()) make_nodes(m.value);
  } else if (v.is_array()) {
    for (const auto& item : v.as_array()) make_nodes(item);
  }
}

std::optional<int64_t> id_number(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  // Eighteen digits stay below 10^18, under INT64_MAX, so this path needs no overflow check.
  if (s.size() <= 18) {  // cannot overflow: one pass
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  // Longer texts are checked for digits first, so a stray letter gives nothing rather than
  // INT64_MAX.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros count for nothing ("007" is 7); too long a text saturates.
  for (char c : s) {
    if (n > (INT64_MAX - 9) / 10) return INT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

namespace {

std::optional<int64_t> numeric_id(const Value& v) {
  auto s = v.get_string();
  if (!s) return std::nullopt;
  return id_number(*s);
}

}  // namespace

int64_t max_id(const Value& v, int64_t cur) {
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (m.key() == "$id") {
        if (auto n = numeric_id(m.value); n && *n > cur) cur = *n;
      } else if (m.value.is_object() || m.value.is_array()) {
        cur = max_id(m.value, cur);
      }
    }
  } else if (v.is_array()) {
    for (const Value& item : v.as_array())
      if (item.is_object() || item.is_array()) cur = max_id(item, cur);
  }
  return cur;
}

}  // namespace klimora::json
