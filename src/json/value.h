// The ordered JSON document model of the processor's configuration files.
//
// Objects keep their keys in the order they were read (a key added later goes
// to the end, assigning an existing key keeps its place), integers stay exact
// whatever their size, text is UTF-8. The model never reorders, normalises or
// drops anything it was given: writing a document that was read and left alone
// gives the platform's own bytes back.
//
// Copies are cheap: a copied array or object shares its node with the
// original until one of them writes to it, and then only the nodes on the
// path to the write are copied (copy on write). A mutable reference into a
// value (as_object(), as_array(), find(), operator[] on a non-const value)
// pins the nodes it passes: a later copy of that value copies those nodes at
// once, so a write through a reference kept from before the copy never
// reaches the copy. Reference counts are atomic; copying a const value from
// several threads at once is safe, writing to one value from two is not.
// A const reference into a shared value points into the shared node: after a
// write to that value (which moves it onto a copy of the node) the reference
// lives only as long as the other values still holding the node. Take
// references after the last write, or from a value nobody else shares.
#pragma once

#include <atomic>
#include <concepts>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klimora::json {

// An immutable UTF-8 string: up to 13 bytes inline, longer ones shared by
// reference count, so copying a document copies no long text. It takes 15 of
// its 16 bytes: the last belongs to whoever holds it (a Value keeps its type
// there), and Str never reads or writes it.
class alignas(8) Str {
 public:
  static constexpr size_t kInline = 13;  // longer texts are shared
  Str() noexcept { clear(); }
  explicit Str(std::string_view s);
  // For a reader that has scanned the text already: `plain` must be
  // is_plain(s).
  Str(std::string_view s, bool plain);
  Str(const Str& o) noexcept;
  Str(Str&& o) noexcept;
  Str& operator=(const Str& o) noexcept;
  Str& operator=(Str&& o) noexcept;
  ~Str() { release(); }

  std::string_view view() const noexcept {
    if (b_[0] != kHeap) return std::string_view(reinterpret_cast<const char*>(b_ + 1), b_[0]);
    const Heap* h = heap();
    return std::string_view(h->data, h->len);
  }
  size_t size() const noexcept { return b_[0] != kHeap ? b_[0] : heap()->len; }
  // Whether the written forms without \u escapes take the text as it is
  // (no quotation mark, backslash or control character in it).
  bool plain() const noexcept { return b_[14] != 0; }
  static bool is_plain(std::string_view s) noexcept;
  // Whether both hold the same inline bytes or share one long text. Texts that
  // one reader interned are equal exactly when this holds.
  bool same_rep(const Str& o) const noexcept {
    uint64_t a0, a1, o0, o1;
    std::memcpy(&a0, b_, 8);
    std::memcpy(&a1, b_ + 7, 8);
    std::memcpy(&o0, o.b_, 8);
    std::memcpy(&o1, o.b_ + 7, 8);
    return a0 == o0 && a1 == o1;
  }

 private:
  static constexpr unsigned char kHeap = 0xFF;  // first byte of a shared text
  static constexpr size_t kOwn = 15;            // the bytes Str uses
  struct Heap {
    std::atomic<uint32_t> rc;
    uint32_t len;
    char data[1];
  };
  Heap* heap() const noexcept {
    Heap* h;
    std::memcpy(&h, b_ + 1, sizeof h);
    return h;
  }
  // Empty, with its bytes zeroed (unused inline bytes are always zero).
  void clear() noexcept { std::memset(b_, 0, kOwn); }
  void release() noexcept;
  // Byte 0: the inline length or kHeap; bytes 1..13: the inline text, or
  // bytes 1..8 the shared text's address; byte 14: 1 when plain(), else 0;
  // byte 15: not ours.
  unsigned char b_[16];
};

enum class Type : uint8_t { Null, Bool, Int, BigInt, Double, String, Array, Object };

class Value;
class Object;
using Array = std::vector<Value>;

namespace detail {
// An array's or object's node, shared by the values that copied it.
template <class T>
struct Node {
  explicit Node(T d) : data(std::move(d)) {}
  std::atomic<uint32_t> refs{1};
  // A mutable reference into `data` was handed out: never shared again.
  std::atomic<bool> pinned{false};
  T data;
};
// A container still held as the text it was read from (json/raw.h).
struct Raw;
struct RawAccess;
}  // namespace detail

class Value {
 public:
  Value() noexcept { zero(); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept {
    zero();
    u_.b = b;
    set_t(Type::Bool);
  }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) noexcept {
    zero();
    u_.i = static_cast<int64_t>(v);
    set_t(Type::Int);
  }
  Value(double d) noexcept {
    zero();
    u_.d = d;
    set_t(Type::Double);
  }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(Str s) noexcept;
  Value(Array a);
  Value(Object o);
  // An integer beyond 64 bits, kept as its decimal text ("-" and digits).
  static Value big_int(std::string_view digits);
  static Value object();
  static Value array();

  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (t() >= Type::BigInt && t() != Type::Double) destroy();
  }

  Type type() const noexcept { return t(); }
  bool is_null() const noexcept { return t() == Type::Null; }
  bool is_bool() const noexcept { return t() == Type::Bool; }
  // A whole number that fits 64 bits.
  bool is_int() const noexcept { return t() == Type::Int; }
  // Any whole number, also one beyond 64 bits.
  bool is_integer() const noexcept { return t() == Type::Int || t() == Type::BigInt; }
  bool is_double() const noexcept { return t() == Type::Double; }
  bool is_number() const noexcept { return is_integer() || is_double(); }
  bool is_string() const noexcept { return t() == Type::String; }
  bool is_array() const noexcept { return t() == Type::Array; }
  bool is_object() const noexcept { return t() == Type::Object; }

  // Accessors; calling one of the wrong type throws std::logic_error.
  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;  // Int and Double
  std::string_view as_string() const;
  std::string_view big_int_text() const;
  const Str& as_str() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Soft accessors: the value when it has that type, else nothing.
  std::optional<int64_t> get_int() const noexcept;
  std::optional<std::string_view> get_string() const noexcept;

  // Object members: nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Object member for writing: a null value converts to an empty object first;
  // a missing key is appended (holding null).
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

  // Whether both are arrays or objects sharing one node (nothing was written
  // to either since one was copied from the other).
  bool shares_node_with(const Value& o) const noexcept;

  // For an array or object that is still the text it was read from: that
  // text, which is its compact written form byte for byte. Empty otherwise.
  std::string_view written_text() const noexcept;

 private:
  friend struct detail::RawAccess;
  // Whether this array or object is held as text (a detail::Raw).
  bool raw() const noexcept { return reinterpret_cast<const unsigned char*>(&u_)[8] != 0; }
  const detail::Node<Array>* array_node() const;
  const detail::Node<Object>* object_node() const;
  // Replaces the text by a node of our own, for writing.
  void own_raw();
  void destroy() noexcept;
  void steal(Value& o) noexcept;
  // The type sits in the payload's last byte, which Str leaves to its holder.
  Type t() const noexcept { return static_cast<Type>(reinterpret_cast<const unsigned char*>(&u_)[15]); }
  void set_t(Type t) noexcept { reinterpret_cast<unsigned char*>(&u_)[15] = static_cast<unsigned char>(t); }
  void zero() noexcept { std::memset(static_cast<void*>(&u_), 0, sizeof u_); }
  union U {
    U() {}
    ~U() {}
    bool b;
    int64_t i;
    double d;
    Str s;
    detail::Node<Array>* a;
    detail::Node<Object>* o;
    detail::Raw* r;  // with byte 8 set
  } u_;
};

static_assert(sizeof(Value) == 16, "a value is its payload and type in 16 bytes");

// A JSON object in insertion order. Large objects carry a hash index so that
// lookups in dictionaries of thousands of entries stay constant time.
class Object {
 public:
  struct Member {
    Str key_;
    Value value;
    std::string_view key() const noexcept { return key_.view(); }
  };

  Object() = default;
  Object(std::initializer_list<std::pair<std::string_view, Value>> init);
  Object(const Object& o) = default;
  Object(Object&& o) noexcept = default;
  Object& operator=(const Object& o) = default;
  Object& operator=(Object&& o) noexcept = default;

  size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  auto begin() noexcept { return members_.begin(); }
  auto end() noexcept { return members_.end(); }
  auto begin() const noexcept { return members_.begin(); }
  auto end() const noexcept { return members_.end(); }
  const Member& at_index(size_t i) const { return members_.at(i); }

  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Assigns: an existing key keeps its place, a new key goes to the end.
  Value& set(std::string_view key, Value v);
  Value& set(Str key, Value v);
  Value& operator[](std::string_view key);
  // Removes a key, keeping the order of the rest. Returns whether it was there.
  bool erase(std::string_view key);
  // Appends without looking for an existing key; the reader uses it for
  // keys it has not seen in this object.
  void append_new(Str key, Value v);
  void reserve(size_t n) { members_.reserve(n); }
  void shrink_to_fit();

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::optional<size_t> index_of(std::string_view key) const noexcept;
  void rebuild_index();
  void index_insert(size_t pos);
  // A bit for each key's length and first two bytes: a lookup by a name
  // that is not there (a record asked whether it is a `$ref`) mostly ends
  // here, without a scan. Never misses a key that is there.
  static uint64_t key_bit(std::string_view key) noexcept {
    const unsigned a = key.size() > 0 ? static_cast<unsigned char>(key[0]) : 0;
    const unsigned b = key.size() > 1 ? static_cast<unsigned char>(key[1]) : 0;
    return uint64_t{1} << ((a * 7 + b * 13 + key.size()) & 63);
  }
  std::vector<Member> members_;
  std::vector<uint32_t> index_;  // open addressing; empty when the object is small
  uint64_t keys_ = 0;            // key_bit() of every key
};

}  // namespace klimora::json
