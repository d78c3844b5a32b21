#include "native_build/doc_util.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "json/json.h"

namespace klimora::native_build {

std::optional<int64_t> strict_int(const json::Value* v) noexcept {
  if (!v || !v->is_int()) return std::nullopt;
  return v->as_int();
}

std::optional<int64_t> to_int(const json::Value* v) noexcept {
  if (!v) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (v->is_double()) {
    double d = v->as_double();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  std::string t = trim(v->as_string());
  std::string_view s = t;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string int_text(int64_t v) { return std::to_string(v); }

std::string_view str_member(const json::Value& obj, std::string_view key) noexcept {
  const json::Value* v = obj.find(key);
  if (!v || !v->is_string()) return {};
  return v->as_string();
}

namespace {

// Length of the blank that starts at s[i], 0 when none does.
size_t blank_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  // Every other blank starts with one of these lead bytes: most characters
  // are told apart here, without trying each blank in turn.
  if (c != 0xc2 && c != 0xe1 && c != 0xe2 && c != 0xe3) return 0;
  auto rest = s.substr(i);
  static constexpr std::string_view kBlanks[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  for (auto b : kBlanks)
    if (rest.starts_with(b)) return b.size();
  return 0;
}

// Length of the blank that ends just before s[end], 0 when none does.
size_t blank_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (blank_at(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = blank_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = blank_before(s, e);
    if (!n) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<int64_t> digits_value(std::string_view s) noexcept {
  if (!all_digits(s)) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string quoted(std::string_view s) {
  char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  out += q;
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

std::string display(const json::Value* v) {
  if (!v || v->is_null()) return "None";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "True" : "False";
  return json::dump_json(*v);
}

json::Value& ensure_dict(json::Value& parent, std::string_view key) {
  if (!parent.is_object()) throw std::runtime_error("document is not an object; cannot hold " + std::string(key));
  json::Value* v = parent.find(key);
  if (!v) return parent.as_object().set(key, json::Value::object());
  if (v->is_null()) *v = json::Value::object();
  if (!v->is_object()) throw std::runtime_error(std::string(key) + " is not a dictionary");
  return *v;
}

}  // namespace klimora::native_build
