// The writer: the platform's written form, byte for byte. The platform's
// files, Python's json.dumps and this writer agree on every character:
// quotation mark and backslash escaped, \b \t \n \f \r short, other control
// characters as \u00XX, the solidus and U+007F as themselves, doubles in
// their shortest round-trip form with ".0" on whole values and an exponent
// outside 1e-4 .. 1e16.
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

#include "common/heap.h"
#include "json/json.h"
#include "json/raw.h"

namespace klimora::json {

namespace {

const char kHex[] = "0123456789abcdef";

template <class Out>
void write_double(Out& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // sci: [-]D[.DDD]e(+|-)XX
  bool neg = false;
  if (sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (neg) out += '-';
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

template <class Out>
void write_u_escape(Out& out, uint32_t u) {
  out += "\\u";
  out += kHex[(u >> 12) & 0xF];
  out += kHex[(u >> 8) & 0xF];
  out += kHex[(u >> 4) & 0xF];
  out += kHex[u & 0xF];
}

// Bytes that are written as they are: 1 in the first table for the
// platform's form, in the second under ensure_ascii.
struct PlainBytes {
  bool utf8[256];
  bool ascii[256];
  constexpr PlainBytes() : utf8(), ascii() {
    for (int c = 0; c < 256; ++c) {
      utf8[c] = c >= 0x20 && c != '"' && c != '\\';
      ascii[c] = utf8[c] && c < 0x7F;
    }
  }
};
constexpr PlainBytes kPlain;

// Copies len bytes; most pieces written are a few bytes long, and a call to
// memcpy costs more than copying them.
inline void copy_short(char* to, const char* from, size_t len) {
  if (len >= 16) {
    std::memcpy(to, from, len);
  } else if (len >= 8) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + len - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + len - 8, &b, 8);
  } else if (len >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + len - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + len - 4, &b, 4);
  } else {
    for (size_t i = 0; i < len; ++i) to[i] = from[i];
  }
}

// The written text, filled through a cursor: room is made once for each
// piece rather than checked for each character. With a drain, the text goes
// to that stream a buffer at a time and is never held whole.
class TextOut {
 public:
  explicit TextOut(size_t expected) {
    // Its pages in one call rather than one fault at a time.
    buf_.reserve(expected);
    common::populate_for_writing(buf_.data(), expected);
    buf_.resize(expected);
  }
  explicit TextOut(std::ostream& drain) : drain_(&drain) { buf_.resize(DRAIN_CHUNK); }
  TextOut& operator+=(char c) {
    *room(1) = c;
    ++n_;
    return *this;
  }
  TextOut& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  void append(const char* p, size_t len) {
    copy_short(room(len), p, len);
    n_ += len;
  }
  // A text without escapes, quoted.
  void quoted(std::string_view s) {
    char* at = room(s.size() + 2);
    at[0] = '"';
    copy_short(at + 1, s.data(), s.size());
    at[s.size() + 1] = '"';
    n_ += s.size() + 2;
  }
  void append(size_t count, char c) {
    std::memset(room(count), c, count);
    n_ += count;
  }
  void append(const std::string& s, size_t pos, size_t len) { append(s.data() + pos, std::min(len, s.size() - pos)); }
  void append(const std::string& s, size_t pos) { append(s.data() + pos, s.size() - pos); }
  // At least `len` bytes to write at the cursor; commit() says how many were.
  char* room(size_t len) {
    if (buf_.size() - n_ < len) {
      if (drain_) {
        flush();
        if (buf_.size() < len) buf_.resize(len);
      } else {
        buf_.resize(std::max(buf_.size() * 2, n_ + len + 256));
      }
    }
    return buf_.data() + n_;
  }
  void commit(size_t len) { n_ += len; }
  std::string take() {
    buf_.resize(n_);
    return std::move(buf_);
  }
  // Sends what is buffered to the drain; the bytes sent so far.
  size_t flush() {
    drain_->write(buf_.data(), static_cast<std::streamsize>(n_));
    drained_ += n_;
    n_ = 0;
    return drained_;
  }

 private:
  static constexpr size_t DRAIN_CHUNK = 64 * 1024;
  std::string buf_;
  size_t n_ = 0;
  std::ostream* drain_ = nullptr;
  size_t drained_ = 0;
};

// Counts what a writer would write, without keeping it.
struct ByteCounter {
  size_t n = 0;
  ByteCounter& operator+=(char) {
    ++n;
    return *this;
  }
  ByteCounter& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
  void append(const char*, size_t len) { n += len; }
  void append(size_t count, char) { n += count; }
  void append(const std::string& s, size_t pos, size_t len) { n += std::min(len, s.size() - pos); }
  void append(const std::string& s, size_t pos) { n += s.size() - pos; }
};

// Characters of an integer's decimal form, its sign included.
inline size_t decimal_width(int64_t v) {
  size_t n = v < 0 ? 2 : 1;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  for (; u >= 10; u /= 10) ++n;
  return n;
}

template <class Out>
void write_string(Out& out, const Str& text, bool ensure_ascii) {
  const std::string_view s = text.view();
  if (!ensure_ascii && text.plain()) {
    if constexpr (std::is_same_v<Out, ByteCounter>)
      out.n += s.size() + 2;  // counting needs only the length
    else
      out.quoted(s);
    return;
  }
  out += '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  const unsigned char* run = p;
  const bool* plain = ensure_ascii ? kPlain.ascii : kPlain.utf8;
  while (p < end) {
    unsigned char c = *p;
    if (plain[c]) {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          write_u_escape(out, c);
      }
      ++p;
    } else {
      // Non-ASCII under ensure_ascii: the text is valid UTF-8.
      uint32_t cp;
      int n;
      if (c >= 0xF0) {
        cp = c & 0x07;
        n = 3;
      } else if (c >= 0xE0) {
        cp = c & 0x0F;
        n = 2;
      } else {
        cp = c & 0x1F;
        n = 1;
      }
      ++p;
      for (int k = 0; k < n && p < end; ++k, ++p) cp = (cp << 6) | (*p & 0x3F);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        write_u_escape(out, 0xD800 + (cp >> 10));
        write_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        write_u_escape(out, cp);
      }
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out += '"';
}

// Whether the options ask for the platform's written form, which a
// document kept as its text is in.
bool platform_form(const DumpOptions& o) {
  return o.indent < 0 && !o.ensure_ascii && o.item_separator == "," && o.key_separator == ":";
}

template <class Out>
class Writer {
 public:
  Writer(Out& out, const DumpOptions& o) : out_(out), o_(o), compact_(platform_form(o)) {}

  void value(const Value& v, int level) {
    switch (v.type()) {
      case Type::Null:
        out_ += "null";
        break;
      case Type::Bool:
        out_ += v.as_bool() ? "true" : "false";
        break;
      case Type::Int: {
        if constexpr (std::is_same_v<Out, ByteCounter>) {
          out_.n += decimal_width(v.as_int());
        } else {
          char* at = out_.room(24);
          out_.commit(static_cast<size_t>(std::to_chars(at, at + 24, v.as_int()).ptr - at));
        }
        break;
      }
      case Type::BigInt:
        out_ += v.big_int_text();
        break;
      case Type::Double:
        write_double(out_, v.as_double());
        break;
      case Type::String:
        write_string(out_, v.as_str(), o_.ensure_ascii);
        break;
      case Type::Array: {
        if (compact_ && write_text(v)) break;
        const Array& a = v.as_array();
        if (a.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const Value& item : a) {
          separate(first, level + 1);
          value(item, level + 1);
        }
        close(level);
        out_ += ']';
        break;
      }
      case Type::Object: {
        if (compact_ && write_text(v)) break;
        const Object& obj = v.as_object();
        if (obj.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (const auto& m : obj) {
          separate(first, level + 1);
          write_string(out_, m.key_, o_.ensure_ascii);
          out_ += o_.key_separator;
          value(m.value, level + 1);
        }
        close(level);
        out_ += '}';
        break;
      }
    }
  }

 private:
  void separate(bool& first, int level) {
    if (!first) out_ += o_.item_separator;
    first = false;
    if (o_.indent >= 0) {
      out_ += '\n';
      out_.append(static_cast<size_t>(o_.indent * level), ' ');
    }
  }
  void close(int level) {
    if (o_.indent >= 0) {
      out_ += '\n';
      out_.append(static_cast<size_t>(o_.indent * level), ' ');
    }
  }

  // A container still held as the text it was read from is that text.
  bool write_text(const Value& v) {
    const std::string_view text = v.written_text();
    if (text.empty()) return false;
    out_.append(text.data(), text.size());
    return true;
  }

  Out& out_;
  const DumpOptions& o_;
  const bool compact_;  // the platform's form, which held text is in
};

}  // namespace

std::string dump(const Value& v, const DumpOptions& opts) {
  if (const std::string_view text = v.written_text(); !text.empty() && platform_form(opts)) return std::string(text);
  // In the platform's form the size is known cheaply where parts are still
  // text: the buffer is taken once, never grown and copied.
  TextOut out(platform_form(opts) ? dumped_size(v) : 0);
  Writer<TextOut>(out, opts).value(v, 0);
  return out.take();
}

size_t dumped_size(const Value& v) {
  ByteCounter c;
  DumpOptions opts;
  Writer<ByteCounter>(c, opts).value(v, 0);
  return c.n;
}


std::string dump_json(const Value& v) { return dump(v, DumpOptions{}); }

std::string shown(const Value* v) {
  if (!v || v->is_null()) return "None";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "True" : "False";
  return dump_json(*v);
}

size_t dump_json_to(const Value& v, std::ostream& out) {
  TextOut text(out);
  DumpOptions opts;
  Writer<TextOut>(text, opts).value(v, 0);
  return text.flush();
}

std::string dumps_like_ch(const Value& v) { return dump_json(v); }

std::string detail::written_double(double d) {
  std::string out;
  write_double(out, d);
  return out;
}

std::string dump_spaced(const Value& v) { return dump(v, DumpOptions{", ", ": ", -1, false}); }

std::string dump_indented(const Value& v, int indent) {
  // With an indent, members end their line with a bare comma.
  return dump(v, DumpOptions{",", ": ", indent, false});
}


}  // namespace klimora::json
