// The reader: bytes to UTF-8 text, text to a document. It accepts what the
// platform's serializer and Python's json module accept (NaN and Infinity
// included) and reports faults the way Python does, by line, column and
// character position.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common/heap.h"
#include "json/graph.h"
#include "json/intern.h"
#include "json/json.h"
#include "json/raw.h"

namespace klimora::json {

namespace {

// Length of the valid UTF-8 sequence at p (1..4), or 0 when the bytes there
// do not start one. `valid_prefix` receives how many bytes form the longest
// prefix of a valid sequence (a "maximal subpart"), at least 1.
size_t utf8_seq(const unsigned char* p, const unsigned char* end, size_t* valid_prefix) {
  unsigned char c = p[0];
  *valid_prefix = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (p + k >= end) return 0;
    unsigned char b = p[k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    *valid_prefix = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept { return !first_invalid_utf8(bytes).has_value(); }

std::optional<size_t> first_invalid_utf8(std::string_view bytes) noexcept {
  auto begin = reinterpret_cast<const unsigned char*>(bytes.data());
  auto p = begin;
  auto end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t prefix;
    size_t n = utf8_seq(p, end, &prefix);
    if (n == 0) return static_cast<size_t>(p - begin);
    p += n;
  }
  return std::nullopt;
}

std::string decode_utf8(std::string_view bytes, Utf8Errors mode) {
  std::string out;
  out.reserve(bytes.size());
  auto begin = reinterpret_cast<const unsigned char*>(bytes.data());
  auto p = begin;
  auto end = p + bytes.size();
  auto run = p;  // start of the current run of valid bytes
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t prefix;
    size_t n = utf8_seq(p, end, &prefix);
    if (n) {
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (mode == Utf8Errors::Replace) out += "\xEF\xBF\xBD";
    // A maximal subpart of a sequence counts as one fault; a lone bad byte too.
    p += prefix;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  return out;
}

namespace {

constexpr int kMaxDepth = 1000;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text), p_(text.data()), end_(text.data() + text.size()) {}

  Value run() {
    if (s_.size() >= 3 && std::memcmp(s_.data(), "\xEF\xBB\xBF", 3) == 0)
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", s_.data());
    skip_ws();
    Value v = value(0);
    skip_ws();
    if (p_ != end_) fail("Extra data", p_);
    return v;
  }
  // json::max_id() of `v`, the value run() returned: the largest all-digit
  // `$id` text met while reading, unless a `$id` member held an array or an
  // object or a repeated key replaced a value (the walk does not count what
  // those hold, so the rare document with one is walked instead).
  int64_t max_id(const Value& v) const { return walk_for_max_id_ ? json::max_id(v) : max_id_; }

 private:
  [[noreturn]] void fail(const std::string& msg, const char* at) {
    // Positions count characters, as the message's reader sees them.
    size_t chars = 0, line = 1, col_start = 0;
    for (const char* q = s_.data(); q < at; ++q) {
      unsigned char c = static_cast<unsigned char>(*q);
      if ((c & 0xC0) == 0x80) continue;
      if (c == '\n') {
        ++line;
        col_start = chars + 1;
      }
      ++chars;
    }
    size_t col = chars - col_start + 1;
    throw ParseError(msg + ": line " + std::to_string(line) + " column " + std::to_string(col) +
                         " (char " + std::to_string(chars) + ")",
                     line, col, chars);
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool starts(std::string_view lit) const {
    return static_cast<size_t>(end_ - p_) >= lit.size() && std::memcmp(p_, lit.data(), lit.size()) == 0;
  }

  Value value(int depth) {
    if (p_ >= end_) fail("Expecting value", p_);
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return Value(string());
      case 't':
        if (starts("true")) {
          p_ += 4;
          return Value(true);
        }
        break;
      case 'f':
        if (starts("false")) {
          p_ += 5;
          return Value(false);
        }
        break;
      case 'n':
        if (starts("null")) {
          p_ += 4;
          return Value();
        }
        break;
      case 'N':
        if (starts("NaN")) {
          p_ += 3;
          return Value(std::nan(""));
        }
        break;
      case 'I':
        if (starts("Infinity")) {
          p_ += 8;
          return Value(HUGE_VAL);
        }
        break;
      case '-':
        if (starts("-Infinity")) {
          p_ += 9;
          return Value(-HUGE_VAL);
        }
        return number();
      default:
        if (*p_ >= '0' && *p_ <= '9') return number();
    }
    fail("Expecting value", p_);
  }

  Value number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') fail("Expecting value", start);
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool is_float = false;
    if (p_ + 1 < end_ && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
      is_float = true;
      p_ += 2;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const char* q = p_ + 1;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q < end_ && *q >= '0' && *q <= '9') {
        while (q < end_ && *q >= '0' && *q <= '9') ++q;
        is_float = true;
        p_ = q;
      }
    }
    std::string_view text(start, static_cast<size_t>(p_ - start));
    if (!is_float) {
      int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value(v);
      return Value::big_int(text);
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: infinity or zero with its sign, as the
      // C library rounds it.
      d = std::strtod(std::string(text).c_str(), nullptr);
    }
    return Value(d);
  }

  // Reads a string at p_ (which points at the opening quote).
  Str string() {
    const char* open = p_;
    ++p_;
    const char* run = p_;
    // Fast path: no escapes.
    p_ = detail::skip_plain(p_, end_);
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        std::string_view sv(run, static_cast<size_t>(p_ - run));
        ++p_;
        // Without escapes, a text the reader took holds no character that
        // is written escaped (control characters were refused above).
        return intern(sv, true);
      }
      if (c == '\\') break;
      if (c < 0x20) fail("Invalid control character at", p_);
      ++p_;
    }
    if (p_ >= end_) fail("Unterminated string starting at", open);
    std::string buf(run, static_cast<size_t>(p_ - run));
    while (true) {
      if (p_ >= end_) fail("Unterminated string starting at", open);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return intern(buf, Str::is_plain(buf));
      }
      if (c < 0x20) fail("Invalid control character at", p_);
      if (c != '\\') {
        buf += static_cast<char>(c);
        ++p_;
        continue;
      }
      const char* esc = p_;
      ++p_;
      if (p_ >= end_) fail("Unterminated string starting at", open);
      char e = *p_++;
      if (char c = detail::short_escape(e)) {
        buf += c;
        continue;
      }
      switch (e) {
        case 'u': {
          uint32_t cp = hex4(esc);
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            uint32_t lo = hex4(save);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
            }
          }
          // A lone surrogate cannot be written as UTF-8: it becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(buf, cp);
          break;
        }
        default:
          fail("Invalid \\escape", esc);
      }
    }
  }

  uint32_t hex4(const char* esc) {
    if (end_ - p_ < 4) fail("Invalid \\uXXXX escape", esc + 1);
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = p_[k];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<uint32_t>(h - 'A' + 10);
      else
        fail("Invalid \\uXXXX escape", esc + 1);
    }
    p_ += 4;
    return v;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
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

  Str intern(std::string_view sv, bool plain) { return sv.size() <= Str::kInline ? Str(sv, plain) : pool_.get(sv, plain); }

  Value object(int depth) {
    if (depth > kMaxDepth) fail("Document nested too deeply", p_);
    ++p_;  // {
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return Value(Object());
    }
    size_t base = member_stack_.size();
    while (true) {
      if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
      // The key "$id" as written; only a key with an escape may read as it otherwise.
      const bool id_key = end_ - p_ >= 5 && std::memcmp(p_, "\"$id\"", 5) == 0;
      const bool escaped = end_ - p_ > 1 && p_[1] == '\\';
      Str key = string();
      skip_ws();
      if (p_ >= end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
      ++p_;
      skip_ws();
      Value v = value(depth);
      if (id_key || (escaped && key.view() == "$id")) {
        if (auto s = v.get_string()) {
          if (auto n = id_number(*s); n && *n > max_id_) max_id_ = *n;
        } else if (v.is_object() || v.is_array()) {
          walk_for_max_id_ = true;
        }
      }
      member_stack_.push_back(Object::Member{std::move(key), std::move(v)});
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        break;
      }
      fail("Expecting ',' delimiter", p_);
    }
    Object obj;
    const size_t n = member_stack_.size() - base;
    obj.reserve(n);
    bool repeated = false;
    if (n < kSmallObject && !repeats_key(base)) {
      for (size_t i = base; i < member_stack_.size(); ++i)
        obj.append_new(std::move(member_stack_[i].key_), std::move(member_stack_[i].value));
    } else {
      for (size_t i = base; i < member_stack_.size(); ++i) {
        auto& m = member_stack_[i];
        // A repeated key keeps its first place and takes the last value.
        if (Value* old = obj.find(m.key())) {
          *old = std::move(m.value);
          repeated = true;
        } else {
          obj.append_new(std::move(m.key_), std::move(m.value));
        }
      }
    }
    member_stack_.resize(base);
    if (repeated) walk_for_max_id_ = true;
    return Value(std::move(obj));
  }

  // Whether two of the members read since `base` have the same key. The keys
  // were interned by this reader, so equal keys have the same representation.
  bool repeats_key(size_t base) const {
    for (size_t i = base + 1; i < member_stack_.size(); ++i)
      for (size_t j = base; j < i; ++j)
        if (member_stack_[i].key_.same_rep(member_stack_[j].key_)) return true;
    return false;
  }
  static constexpr size_t kSmallObject = 16;

  Value array(int depth) {
    if (depth > kMaxDepth) fail("Document nested too deeply", p_);
    ++p_;  // [
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return Value(Array());
    }
    size_t base = item_stack_.size();
    while (true) {
      item_stack_.push_back(value(depth));
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        break;
      }
      fail("Expecting ',' delimiter", p_);
    }
    Array arr(std::make_move_iterator(item_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
              std::make_move_iterator(item_stack_.end()));
    item_stack_.resize(base);
    return Value(std::move(arr));
  }

  std::string_view s_;
  const char* p_;
  const char* end_;
  detail::InternTable pool_;
  // Members and items of the containers being read, so that each container
  // is allocated once at its final size.
  std::vector<Object::Member> member_stack_;
  std::vector<Value> item_stack_;
  int64_t max_id_ = 0;             // the largest all-digit `$id` text read so far
  bool walk_for_max_id_ = false;   // max_id_ may count what the walk does not
};

}  // namespace

namespace {

// Reads valid UTF-8 text; with `facts`, tells what was learnt. A text in
// the written form is kept as text (json/raw.h), any other is read whole.
template <class Text>
Value read(Text&& text, ReadFacts* facts) {
  std::vector<detail::Source::Span> spans;
  detail::ScanFacts scanned;
  if (detail::scan(text, spans, scanned)) {
    std::string kept;
    if constexpr (std::is_same_v<std::remove_cvref_t<Text>, std::string> && !std::is_lvalue_reference_v<Text>) {
      kept = std::move(text);
    } else {
      // A copy in fresh memory: its pages are asked for in one call rather
      // than one fault at a time.
      kept.reserve(text.size());
      common::populate_for_writing(kept.data(), text.size());
      kept.append(text);
    }
    Value v = detail::keep_text(std::move(kept), std::move(spans));
    if (facts) facts->max_id = scanned.walk_for_max_id ? json::max_id(v) : scanned.max_id;
    return v;
  }
  Parser p(text);
  Value v = p.run();
  if (facts) facts->max_id = p.max_id(v);
  return v;
}

template <class Bytes>
Value read_bytes(Bytes&& bytes, Utf8Errors mode, ReadFacts* facts) {
  if (is_valid_utf8(bytes)) return read(std::forward<Bytes>(bytes), facts);
  return read(decode_utf8(bytes, mode), facts);
}

}  // namespace

Value detail::read_whole(std::string_view text) { return Parser(text).run(); }

Value parse(std::string_view text, ReadFacts& facts) {
  if (!is_valid_utf8(text)) throw ParseError("Text is not valid UTF-8", 1, 1, 0);
  return read(text, &facts);
}

Value parse(std::string_view text) {
  if (!is_valid_utf8(text)) throw ParseError("Text is not valid UTF-8", 1, 1, 0);
  return read(text, nullptr);
}

Value parse_bytes(std::string_view bytes, Utf8Errors mode, ReadFacts& facts) { return read_bytes(bytes, mode, &facts); }

Value parse_bytes(std::string_view bytes, Utf8Errors mode) { return read_bytes(bytes, mode, nullptr); }

Value parse_taking(std::string&& bytes, Utf8Errors mode, ReadFacts* facts) {
  return read_bytes(std::move(bytes), mode, facts);
}

}  // namespace klimora::json
