/*
 * Decides whether a document's text is already in the writer's form, and keeps such a text so that
 * its arrays and objects are read into nodes only when looked into. scan() checks the text in one
 * pass. It numbers each container by where its opening bracket appears and records where it ends
 * and which number follows it. It also records the largest `$id` number. keep_text() wraps the
 * text in a Source owned by the root Raw. On the first object_of or array_of call, Maker reads one
 * level into a node under the source's lock, and each child container becomes a new Raw sharing
 * the same Source. drop() releases those references, and for_each_object_ids walks `$id`/`$ref`
 * pairs over nodes or over the kept text.
 */
#include "json/raw.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/graph.h"
#include "json/json.h"

namespace klimora::json::detail {

namespace {

// Nesting deeper than this makes scan refuse the text, so it goes to the full reader.
constexpr size_t kMaxDepth = 1000;  // as the full reader

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
// Expects a character lower_hex accepted: 'c' gives 12, '7' gives 7.
inline unsigned hex_value(char c) { return is_digit(c) ? unsigned(c - '0') : unsigned(c - 'a' + 10); }

// The escape at p (a backslash) as the writer writes it: the length of the
// escape, or 0. The writer escapes the quotation mark, the backslash, the
// five short control characters, and other control characters as \u00xx.
inline size_t written_escape(const char* p, const char* end) {
  // The backslash and at least one letter must both be inside the text.
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u': {
      if (end - p < 6 || p[2] != '0' || p[3] != '0' || !lower_hex(p[4]) || !lower_hex(p[5])) return 0;
      unsigned c = hex_value(p[4]) * 16 + hex_value(p[5]);
      if (c >= 0x20 || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 0;
      return 6;
    }
    default:
      return 0;
  }
}

// Moves p past the string at p (at its opening quote) when it is in the
// written form; false otherwise. `escaped` tells whether it had an escape.
inline bool scan_string(const char*& p, const char* end, bool& escaped) {
  ++p;
  escaped = false;
  while (true) {
    // skip_plain jumps runs of eight ordinary bytes; this loop handles what stops it and the last
    // few bytes.
    p = skip_plain(p, end);
    if (p >= end) return false;
    const char c = *p;
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\') {
      size_t n = written_escape(p, end);
      if (!n) return false;
      p += n;
      escaped = true;
      continue;
    }
    // A raw control character is refused. Bytes from 0x80 up pass, since the text is already valid
    // UTF-8.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    ++p;
  }
}

// Moves p past the number or named number at p when the writer writes it
// as it stands.
bool scan_number(const char*& p, const char* end) {
  const char* start = p;
  if (*p == '-') {
    if (end - p >= 9 && std::memcmp(p, "-Infinity", 9) == 0) {
      p += 9;
      return true;
    }
    ++p;
  }
  if (p >= end || !is_digit(*p)) return false;
  if (*p == '0') {
    ++p;
    // A leading zero followed by another digit, as in "01", is refused.
    if (p < end && is_digit(*p)) return false;
  } else {
    while (p < end && is_digit(*p)) ++p;
  }
  bool is_float = false;
  if (p < end && *p == '.') {
    // A dot needs a digit after it; p += 2 steps over the dot and that digit.
    if (p + 1 >= end || !is_digit(p[1])) return false;
    is_float = true;
    p += 2;
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (q >= end || !is_digit(*q)) return false;
    while (q < end && is_digit(*q)) ++q;
    is_float = true;
    p = q;
  }
  std::string_view text(start, static_cast<size_t>(p - start));
  // "-0" is refused, so that text goes to the full reader.
  if (!is_float) return text != "-0";  // integers of any size are kept as written
  double d = 0;
  // A float is taken only if it reads back exactly and the writer would write the same text. "1.0"
  // and "1.00" both read as 1.0, but written_double gives one text, so at most one of them is
  // taken.
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  return written_double(d) == text;
}

inline bool starts(const char* p, const char* end, std::string_view lit) {
  // The length check comes first so memcmp never reads past end.
  return static_cast<size_t>(end - p) >= lit.size() && std::memcmp(p, lit.data(), lit.size()) == 0;
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A key's hash, for finding repeated keys within one object: its length and
// its first and last eight bytes (equal hashes are compared in full).
inline uint64_t key_hash(const char* p, size_t n) {
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else {
    std::memcpy(&a, p, n);
  }
  uint64_t h = (a ^ (n * 0x9E3779B97F4A7C15ULL)) * 0xFF51AFD7ED558CCDULL;
  h ^= h >> 29;
  h = (h ^ b) * 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 32);
}

}  // namespace

bool scan(std::string_view text, std::vector<Source::Span>& spans, ScanFacts& facts) {
  // Offsets and counts are held as uint32_t, so longer texts are refused.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return false;
  const char* const base = text.data();
  const char* p = base;
  const char* const end = base + text.size();
  while (p < end && is_ws(*p)) ++p;
  // Only an array or object root is kept; a scalar document goes to the full reader.
  if (p >= end || (*p != '{' && *p != '[')) return false;

  struct Frame {
    uint32_t number;
    uint32_t keys;  // where this object's keys start in `keys`
    bool object;
    bool indexed;      // a large object: its keys are in tables[depth]
    // The filter is 256 bits: bits 6–7 of the hash pick the word and the low six bits pick the
    // bit.
    uint64_t seen[4];  // a small object: a filter of its keys' hashes
  };
  struct Key {
    uint64_t hash;
    uint32_t at, len;
  };
  std::vector<Frame> stack;
  std::vector<Key> keys;
  // Open addressing over `keys` for each level's large object (slots hold
  // positions in `keys` plus one).
  std::vector<std::vector<uint32_t>> tables;
  // From the 16th key, an object's repeats are found through a table in `tables` instead of the
  // filter.
  constexpr size_t kIndexFrom = 16;
  auto same_key = [&](const Key& a, uint64_t h, const char* k, size_t len) {
    return a.hash == h && a.len == len && std::memcmp(base + a.at, k, len) == 0;
  };
  // Linear probing; table sizes are powers of two, so the mask wraps the index.
  auto place = [&](std::vector<uint32_t>& table, uint32_t pos) {
    const size_t mask = table.size() - 1;
    size_t i = keys[pos].hash & mask;
    while (table[i]) i = (i + 1) & mask;
    table[i] = pos + 1;
  };
  spans.clear();
  bool escaped;

  // Expecting a value at p.
value:
  if (p >= end) return false;
  switch (*p) {
    case '{':
    case '[': {
      if (stack.size() >= kMaxDepth) return false;
      const bool object = *p == '{';
      // The container's number is the count of containers opened before it. Its span is a
      // placeholder until it closes.
      stack.push_back(Frame{static_cast<uint32_t>(spans.size()), static_cast<uint32_t>(keys.size()), object, false, {}});
      spans.push_back(Source::Span{0, 0});
      ++p;
      // An empty container goes straight to close, with no key or value to read.
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        goto close;
      }
      if (object) goto key;
      goto value;
    }
    case '"':
      if (!scan_string(p, end, escaped)) return false;
      goto after;
    case 't':
      if (!starts(p, end, "true")) return false;
      p += 4;
      goto after;
    case 'f':
      if (!starts(p, end, "false")) return false;
      p += 5;
      goto after;
    case 'n':
      if (!starts(p, end, "null")) return false;
      p += 4;
      goto after;
    case 'N':
      if (!starts(p, end, "NaN")) return false;
      p += 3;
      goto after;
    case 'I':
      if (!starts(p, end, "Infinity")) return false;
      p += 8;
      goto after;
    default:
      if (!scan_number(p, end)) return false;
      goto after;
  }

  // Expecting a member's key at p.
key: {
  if (p >= end || *p != '"') return false;
  const char* k = p + 1;
  if (!scan_string(p, end, escaped)) return false;
  // p is one past the closing quote and k just after the opening one, so len counts the key's
  // bytes as written. Each character has only one written escape, so comparing escaped bytes finds
  // every repeat.
  const size_t len = static_cast<size_t>(p - 1 - k);
  Frame& f = stack.back();
  const uint64_t h = key_hash(k, len);
  // A repeated key refuses the text: the full reader keeps the last value.
  if (!f.indexed) {
    uint64_t& word = f.seen[(h >> 6) & 3];
    const uint64_t bit = uint64_t{1} << (h & 63);
    // The object's keys are searched one by one only when the filter bit is already set.
    if (word & bit) {
      for (size_t i = f.keys; i < keys.size(); ++i)
        if (same_key(keys[i], h, k, len)) return false;
    }
    word |= bit;
    keys.push_back(Key{h, static_cast<uint32_t>(k - base), static_cast<uint32_t>(len)});
    // At 16 keys, the level's table is reset to 64 slots and filled with all keys so far. Sibling
    // objects at the same depth reuse the table.
    if (keys.size() - f.keys == kIndexFrom) {
      if (tables.size() < stack.size()) tables.resize(stack.size());
      auto& table = tables[stack.size() - 1];
      table.assign(4 * kIndexFrom, 0);
      for (size_t i = f.keys; i < keys.size(); ++i) place(table, static_cast<uint32_t>(i));
      f.indexed = true;
    }
  } else {
    auto& table = tables[stack.size() - 1];
    const size_t mask = table.size() - 1;
    for (size_t i = h & mask; table[i]; i = (i + 1) & mask)
      if (same_key(keys[table[i] - 1], h, k, len)) return false;
    keys.push_back(Key{h, static_cast<uint32_t>(k - base), static_cast<uint32_t>(len)});
    // The table is kept at most half full. The 33rd key in 64 slots doubles it to 128, and every
    // key is placed again.
    if (2 * (keys.size() - f.keys) > table.size()) {
      table.assign(table.size() * 2, 0);
      for (size_t i = f.keys; i < keys.size(); ++i) place(table, static_cast<uint32_t>(i));
    } else {
      place(table, static_cast<uint32_t>(keys.size() - 1));
    }
  }
  if (p >= end || *p != ':') return false;
  ++p;
  // Only an unescaped `$id` key is considered; a string value is scanned here and the goto skips
  // reading it again. facts.max_id rises only when id_number yields a larger number.
  if (len == 3 && !escaped && std::memcmp(k, "$id", 3) == 0 && p < end) {
    if (*p == '"') {
      const char* s = p;
      if (!scan_string(p, end, escaped)) return false;
      if (auto n = id_number(std::string_view(s + 1, static_cast<size_t>(p - 1 - (s + 1))));
          n && *n > facts.max_id)
        facts.max_id = *n;
      goto after;
    }
    // A container under `$id` sets this flag so that the caller walks the document instead of
    // trusting max_id.
    if (*p == '{' || *p == '[') facts.walk_for_max_id = true;
  }
  goto value;
}

  // A value ended at p.
after:
  // Once the root has closed, only whitespace may follow it.
  if (stack.empty()) {
    while (p < end && is_ws(*p)) ++p;
    return p == end;
  }
  if (p >= end) return false;
  if (*p == ',') {
    ++p;
    if (stack.back().object) goto key;
    goto value;
  }
  // A closing bracket of the wrong kind refuses the text.
  if (*p != (stack.back().object ? '}' : ']')) return false;
  ++p;

  // A container closed at p.
close: {
  const Frame& f = stack.back();
  // end is one past the closing bracket. after is the number the next opening bracket will take;
  // in [[1],[2]] container 1 gets after = 2.
  spans[f.number] = Source::Span{static_cast<uint32_t>(p - base), static_cast<uint32_t>(spans.size())};
  // Dropping this object's keys leaves the parent's keys at the end of `keys` again.
  keys.resize(f.keys);
  stack.pop_back();
  goto after;
}
}

// ---- Reading a container's text into a node --------------------------------

namespace {

// Reads containers of one source; the caller holds the source's lock.
class Maker {
 public:
  explicit Maker(Source& s) : s_(s), base_(s.text.data()) {}

  Node<Object>* object(const Raw& r) {
    const char* p = base_ + r.begin + 1;
    // The first child container has the number after its parent's.
    uint32_t next = r.number + 1;
    std::vector<Object::Member> members;
    if (*p != '}') {
      while (true) {
        Str key = string(p);
        ++p;  // :
        Value v = value(p, next);
        members.push_back(Object::Member{std::move(key), std::move(v)});
        // The scan took this text, so the byte after a value is either a comma or the closing
        // brace, and nothing is checked.
        if (*p++ == '}') break;  // else a comma
      }
    }
    Object obj;
    obj.reserve(members.size());
    // The scan refused repeated keys.
    for (auto& m : members) obj.append_new(std::move(m.key_), std::move(m.value));
    return new Node<Object>(std::move(obj));
  }

  Node<Array>* array(const Raw& r) {
    const char* p = base_ + r.begin + 1;
    uint32_t next = r.number + 1;
    Array items;
    if (*p != ']') {
      while (true) {
        items.push_back(value(p, next));
        if (*p++ == ']') break;
      }
    }
    items.shrink_to_fit();
    return new Node<Array>(std::move(items));
  }

 private:
  Value value(const char*& p, uint32_t& next) {
    switch (*p) {
      case '{':
      case '[': {
        const Source::Span& span = s_.spans[next];
        // The child Raw starts with one reference, held by the returned value, and takes one
        // reference on the source.
        Raw* child = new Raw{{1}, next, static_cast<uint32_t>(p - base_), span.end, &s_, {nullptr}};
        s_.refs.fetch_add(1, std::memory_order_relaxed);
        p = base_ + span.end;
        // Jumping to span.after gives the next sibling container its right number without reading
        // the child.
        next = span.after;
        return RawAccess::hold(child);
      }
      case '"':
        return Value(string(p));
      case 't':
        p += 4;
        return Value(true);
      case 'f':
        p += 5;
        return Value(false);
      case 'n':
        p += 4;
        return Value();
      case 'N':
        p += 3;
        return Value(std::nan(""));
      case 'I':
        p += 8;
        return Value(HUGE_VAL);
      default:
        // A '-' followed by 'I' can only be -Infinity, since the scan took nothing else.
        if (p[0] == '-' && p[1] == 'I') {
          p += 9;
          return Value(-HUGE_VAL);
        }
        return number(p);
    }
  }

  static Value number(const char*& p) {
    const char* start = p;
    bool is_float = false;
    if (*p == '-') ++p;
    while (true) {
      const char c = *p;
      if (is_digit(c)) {
        ++p;
      } else if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && is_float)) {
        is_float = true;
        ++p;
      } else {
        break;
      }
    }
    const char* stop = p;
    if (!is_float) {
      int64_t v = 0;
      auto r = std::from_chars(start, stop, v);
      // Integers that do not fit int64, such as 99999999999999999999, are kept as their text by
      // big_int.
      if (r.ec == std::errc() && r.ptr == stop) return Value(v);
      return Value::big_int(std::string_view(start, static_cast<size_t>(stop - start)));
    }
    double d = 0;
    std::from_chars(start, stop, d);  // the scan took only what reads back exactly
    return Value(d);
  }

  Str string(const char*& p) {
    const char* run = ++p;
    p = skip_plain(p, base_ + s_.text.size());
    while (*p != '"' && *p != '\\') ++p;
    if (*p == '"') {
      std::string_view sv(run, static_cast<size_t>(p - run));
      ++p;
      // Short texts are stored inline, and longer ones are shared through the source's pool under
      // the caller's lock.
      return sv.size() <= Str::kInline ? Str(sv, true) : s_.pool.get(sv, true);
    }
    std::string buf(run, static_cast<size_t>(p - run));
    while (*p != '"') {
      if (*p != '\\') {
        buf += *p++;
        continue;
      }
      if (p[1] == 'u') {
        buf += static_cast<char>(hex_value(p[4]) * 16 + hex_value(p[5]));
        p += 4;
      } else {
        buf += short_escape(p[1]);  // the scan took only the writer's escapes
      }
      p += 2;
    }
    ++p;
    const bool plain = Str::is_plain(buf);
    return buf.size() <= Str::kInline ? Str(buf, plain) : s_.pool.get(buf, plain);
  }

  Source& s_;
  const char* base_;
};

template <class T, class Make>
Node<T>* made(Raw& r, Make make) {
  // Double-checked: the acquire load finds an existing node without the lock, and the check under
  // the lock stops two threads from making it.
  if (void* n = r.made.load(std::memory_order_acquire)) return static_cast<Node<T>*>(n);
  std::lock_guard<std::mutex> lock(r.src->mu);
  if (void* n = r.made.load(std::memory_order_relaxed)) return static_cast<Node<T>*>(n);
  Maker m(*r.src);
  Node<T>* n = make(m);
  // The release store publishes the finished node to the acquire loads of other threads.
  r.made.store(n, std::memory_order_release);
  return n;
}

}  // namespace

Node<Object>* RawAccess::object_of(Raw& r) {
  return made<Object>(r, [&](Maker& m) { return m.object(r); });
}

Node<Array>* RawAccess::array_of(Raw& r) {
  return made<Array>(r, [&](Maker& m) { return m.array(r); });
}

void RawAccess::drop(Raw* r) noexcept {
  // Only the last reference frees anything. The node has its own count and is deleted when that
  // reaches zero. The source goes when its last Raw is dropped.
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (void* n = r->made.load(std::memory_order_acquire)) {
    if (r->object()) {
      auto* node = static_cast<Node<Object>*>(n);
      if (node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
    } else {
      auto* node = static_cast<Node<Array>*>(n);
      if (node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
    }
  }
  Source* s = r->src;
  delete r;
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

namespace {

using ObjectIds = std::function<void(std::string_view id, const Value* ref)>;

// A string's text at p (its opening quote), escapes undone into `buf` when
// it has any; p moves past it.
std::string_view string_text(const char*& p, const char* end, std::string& buf) {
  const char* run = ++p;
  p = skip_plain(p, end);
  while (*p != '"' && *p != '\\') ++p;
  // With no escape, the view points into the text itself.
  if (*p == '"') return std::string_view(run, static_cast<size_t>(p++ - run));
  while (*p != '"') p += *p == '\\' ? 2 : 1;  // to the closing quote, over the escapes
  ++p;
  // The quoted text with its escapes is decoded by the full reader; the view stays valid until buf
  // changes.
  buf = read_whole(std::string_view(run - 1, static_cast<size_t>(p - (run - 1)))).as_string();
  return buf;
}

// The objects of a container held as text: its own level first, then what
// it holds, in order.
void walk_text(const Source& s, uint32_t number, uint32_t begin, const ObjectIds& f) {
  const char* const base = s.text.data();
  const char* const end = base + s.text.size();
  const char* p = base + begin;
  const bool object = *p++ == '{';
  uint32_t next = number + 1;
  // Children are walked only after this level's callback, so an object's ids come before those of
  // what it holds.
  std::vector<std::pair<uint32_t, uint32_t>> children;  // number and offset of each
  std::string key_buf, id_buf;
  std::string_view id;
  const char* ref_from = nullptr;
  const char* ref_to = nullptr;
  bool seen_id = false;
  if (*p != (object ? '}' : ']')) {
    while (true) {
      std::string_view key;
      if (object) {
        key = string_text(p, end, key_buf);
        ++p;  // :
      }
      const char* from = p;
      if (*p == '{' || *p == '[') {
        children.emplace_back(next, static_cast<uint32_t>(p - base));
        const Source::Span& span = s.spans[next];
        p = base + span.end;
        next = span.after;
      } else if (*p == '"') {
        std::string scratch;
        // Only a `$id` holding a string gives an id; otherwise the callback gets an empty view.
        if (object && key == "$id" && !seen_id) {
          id = string_text(p, end, id_buf);
        } else {
          string_text(p, end, scratch);
        }
      } else {
        while (*p != ',' && *p != '}' && *p != ']') ++p;
      }
      if (object && key == "$id") seen_id = true;
      if (object && key == "$ref" && !ref_from) {
        ref_from = from;
        ref_to = p;
      }
      if (*p++ != ',') break;
    }
  }
  if (object) {
    if (ref_from) {
      // The `$ref` value's text is read whole, so the callback gets a full value.
      const Value ref = read_whole(std::string_view(ref_from, static_cast<size_t>(ref_to - ref_from)));
      f(id, &ref);
    } else {
      f(id, nullptr);
    }
  }
  for (const auto& [n, b] : children) walk_text(s, n, b, f);
}

}  // namespace

Value keep_text(std::string text, std::vector<Source::Span> spans) {
  auto* s = new Source;
  s->text = std::move(text);
  s->spans = std::move(spans);
  s->spans.shrink_to_fit();
  size_t at = 0;
  while (is_ws(s->text[at])) ++at;
  // The new source's single reference belongs to this root Raw.
  return RawAccess::hold(new Raw{{1}, 0, static_cast<uint32_t>(at), s->spans[0].end, s, {nullptr}});
}

}  // namespace klimora::json::detail

namespace klimora::json {

void for_each_object_ids(const Value& v, const std::function<void(std::string_view id, const Value* ref)>& f) {
  const Object* object = nullptr;
  const Array* array = nullptr;
  if (const detail::Raw* r = detail::RawAccess::raw_of(v)) {
    // A level already read into a node is walked there; the rest as text.
    void* made = r->made.load(std::memory_order_acquire);
    // A level not yet read into a node is walked in the text, so looking for ids reads nothing
    // into nodes.
    if (!made) {
      detail::walk_text(*r->src, r->number, r->begin, f);
      return;
    }
    if (r->object())
      object = &static_cast<detail::Node<Object>*>(made)->data;
    else
      array = &static_cast<detail::Node<Array>*>(made)->data;
  } else if (v.is_object()) {
    object = &v.as_object();
  } else if (v.is_array()) {
    array = &v.as_array();
  }
  if (object) {
    const Value* id = nullptr;
    const Value* ref = nullptr;
    for (const auto& m : *object) {
      const std::string_view k = m.key();
      // Keys shorter than three bytes or not starting with '$' are skipped without comparing.
      if (k.size() < 3 || k[0] != '$') continue;
      if (!id && k == "$id") id = &m.value;
      if (!ref && k == "$ref") ref = &m.value;
    }
    // A `$id` that is missing or not a string is passed as an empty view.
    f(id && id->is_string() ? id->as_string() : std::string_view(), ref);
    for (const auto& m : *object)
      if (m.value.is_object() || m.value.is_array()) for_each_object_ids(m.value, f);
  } else if (array) {
    for (const auto& item : *array)
      if (item.is_object() || item.is_array()) for_each_object_ids(item, f);
  }
}

}  // namespace klimora::json
