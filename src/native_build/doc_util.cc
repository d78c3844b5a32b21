/*
 * Helpers that read integers and texts out of JSON values, strictly or leniently, and quote texts
 * for messages. ensure_dict is the one helper that changes a document: it gets or creates an
 * object member.
 */
#include "native_build/doc_util.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "json/json.h"

namespace klimora::native_build {

std::optional<int64_t> strict_int(const json::Value* v) noexcept {
  // A null pointer, a double or a text all give nothing, even when they hold a whole number.
  if (!v || !v->is_int()) return std::nullopt;
  return v->as_int();
}

std::optional<int64_t> to_int(const json::Value* v) noexcept {
  if (!v) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (v->is_double()) {
    double d = v->as_double();
    // Only finite, integral doubles below 9.2e18 in size are taken, which keeps the cast within
    // int64. 3.0 gives 3, while 2.5 or 1e19 give nothing.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  std::string t = trim(v->as_string());
  std::string_view s = t;
  // from_chars does not accept a leading '+', so one is dropped here. A '-' is left for from_chars
  // to read.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing characters or overflow give nothing: "12x" and a 20-digit text both fail.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string int_text(int64_t v) { return std::to_string(v); }

std::string_view str_member(const json::Value& obj, std::string_view key) noexcept {
  const json::Value* v = obj.find(key);
  // An absent member and a non-text member both look like an empty text. The view points into
  // `obj`, so it holds only while that member is unchanged.
  if (!v || !v->is_string()) return {};
  return v->as_string();
}

std::optional<int64_t> digits_value(std::string_view s) noexcept {
  // all_digits rejects an empty text and any sign, so only overflow can still fail here.
  if (!all_digits(s)) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

json::Value& ensure_dict(json::Value& parent, std::string_view key) {
  if (!parent.is_object()) throw std::runtime_error("document is not an object; cannot hold " + std::string(key));
  json::Value* v = parent.find(key);
  // An absent member is appended as an empty object, and the reference returned is to the stored
  // member.
  if (!v) return parent.as_object().set(key, json::Value::object());
  // A null member is turned into an object in place, keeping its position.
  if (v->is_null()) *v = json::Value::object();
  if (!v->is_object()) throw std::runtime_error(std::string(key) + " is not a dictionary");
  return *v;
}

}  // namespace klimora::native_build
