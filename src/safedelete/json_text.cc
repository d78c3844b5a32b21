#include "safedelete/json_text.h"

#include <cstdio>
#include <cstdlib>

namespace klimora::safedelete {
namespace {

// Decodes one UTF-8 sequence at `i`; a bad byte gives U+FFFD and length 1.
unsigned decode_utf8(std::string_view s, size_t i, size_t* length) {
  const auto b = static_cast<unsigned char>(s[i]);
  *length = 1;
  if (b < 0x80) return b;
  int extra = 0;
  unsigned cp = 0;
  unsigned min = 0;
  // The lead byte gives the sequence length: 110xxxxx needs one continuation byte, 1110xxxx two,
  // 11110xxx three. min is the smallest code point that length may carry. Stray continuation bytes
  // and bytes from 0xF8 up fall to U+FFFD.
  if ((b & 0xE0) == 0xC0) {
    extra = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // Every continuation byte must lie inside the text. For "cut\xC3", i=3 and the size is 4, so
  // 3+1>=4 gives U+FFFD with length 1.
  if (i + extra >= s.size()) return 0xFFFD;
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits. For C3 A9, cp starts at 0x03 and becomes
    // (0x03<<6)|0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values past U+10FFFF and
  // surrogates. length stays 1, so only the lead byte is consumed and the next byte is examined
  // afresh.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *length = static_cast<size_t>(extra) + 1;
  return cp;
}

void append_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The whole input must be one value with only white space around it; trailing text such as "{}
  // x" leaves pos_ short of the end.
  std::optional<JsonValue> document() {
    JsonValue v;
    skip_space();
    if (!value(v, 0)) return std::nullopt;
    skip_space();
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int MAX_DEPTH = 64;

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A value nested 65 levels deep is refused. A first character that starts no other form goes to
  // number, which rejects it. null leaves the default NUL kind, and false relies on boolean
  // already being false.
  bool value(JsonValue& v, int depth) {
    if (depth > MAX_DEPTH || pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = JsonValue::Kind::STRING;
      return string(v.text);
    }
    if (literal("true")) {
      v.kind = JsonValue::Kind::BOOL;
      v.boolean = true;
      return true;
    }
    if (literal("false")) {
      v.kind = JsonValue::Kind::BOOL;
      return true;
    }
    if (literal("null")) return true;
    return number(v);
  }

  // Accepts an optional minus, an integer part without leading zeros, an optional fraction and an
  // optional exponent, and keeps the literal text. For "01" the digit run has length 2 and starts
  // with '0', so it fails. A leading '+' is never accepted.
  bool number(JsonValue& v) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits || (s_[digits] == '0' && pos_ - digits > 1)) return false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      const size_t frac = ++pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == frac) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      const size_t exp = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == exp) return false;
    }
    v.kind = JsonValue::Kind::NUMBER;
    v.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads exactly four hex digits in either case and advances pos_ past those it read; it fails
  // when fewer than four characters remain.
  bool hex4(unsigned* unit) {
    if (pos_ + 4 > s_.size()) return false;
    unsigned u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') u |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') u |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    *unit = u;
    return true;
  }

  // Expects pos_ on the opening quote. Raw bytes are copied without UTF-8 checks, and only raw
  // control characters below 0x20 are refused.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned unit = 0;
          if (!hex4(&unit)) return false;
          // Joins a high surrogate with a following low one: D83D and DE00 give 0x10000 +
          // (0x3D<<10) + 0x200 = 0x1F600. If the next escape is not a low surrogate, pos_ rewinds
          // so that escape is read on its own on the next pass.
          if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            unsigned low = 0;
            if (hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;
            }
          }
          // A surrogate left unpaired becomes U+FFFD, so append_utf8 is never asked to encode one.
          if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
          append_utf8(out, unit);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Expects pos_ on '['. A trailing comma, as in "[1,]", fails because the ']' reaches value, then
  // number.
  bool array(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::ARRAY;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      JsonValue item;
      skip_space();
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skip_space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != ']') return false;
      ++pos_;
      return true;
    }
  }

  // Keys must be strings. Members keep their order, duplicates included, and find settles which
  // duplicate counts.
  bool object(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::OBJECT;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string name;
      if (!string(name)) return false;
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      skip_space();
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      v.members.emplace_back(std::move(name), std::move(member));
      skip_space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != '}') return false;
      ++pos_;
      return true;
    }
  }

  // A view only: the caller's text must outlive the parser. json_parse's temporary parser lives
  // for just that call.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Does no range check; callers give code points up to 0x10FFFF that are not surrogates. For
// example, 0xE9 becomes C3 A9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string json_quote(std::string_view text, NonAscii non_ascii) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    const unsigned cp = decode_utf8(text, i, &length);
    // Only a failed decode has length 1 with U+FFFD; a real U+FFFD in the input decodes with
    // length 3 and is written like any other character.
    if (cp == 0xFFFD && length == 1 && non_ascii == NonAscii::KEEP) {
      // A byte that is not UTF-8 is written as the lone surrogate that
      // stands for it (U+DC80 + byte, as Python's surrogateescape does):
      // never raw, and never lost.
      append_escape(out, 0xDC00 + static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    i += length;
    // continue here resumes the for loop, skipping the generic handling below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_escape(out, cp);
    } else if (cp < 0x80 || non_ascii == NonAscii::KEEP) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_escape(out, cp);
    } else {
      // 0x1F600 - 0x10000 = 0xF600, giving the high unit D800+0x3D = D83D and the low unit
      // DC00+0x200 = DE00.
      const unsigned v = cp - 0x10000;
      append_escape(out, 0xD800 + (v >> 10));
      append_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
  return out;
}

// Scans every member without stopping early, so the last of repeated names wins.
const JsonValue* JsonValue::find(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const auto& [key, value] : members) {
    if (key == name) found = &value;
  }
  return found;
}

// Returns a copy; a missing member or one of another kind, such as a number, gives nullopt.
std::optional<std::string> JsonValue::string_member(std::string_view name) const {
  const JsonValue* v = find(name);
  if (v == nullptr || v->kind != Kind::STRING) return std::nullopt;
  return v->text;
}

bool JsonValue::is_true(std::string_view name) const {
  const JsonValue* v = find(name);
  return v != nullptr && v->kind == Kind::BOOL && v->boolean;
}

std::optional<JsonValue> json_parse(std::string_view text) { return Parser(text).document(); }

}  // namespace klimora::safedelete
