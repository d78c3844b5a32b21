/*
 * Implements the document model's strings, values and objects. Str keeps up to 13 bytes inline, or
 * points to one reference-counted heap block that its copies share. A Value copy shares its array
 * or object node, or its Raw text, by raising a count. A mutable accessor first turns Raw text
 * into a node of its own (own_raw), then copies a shared node and pins it (own). Object keeps
 * members in insertion order, screens lookups through a 64-bit key mask, and from 16 members on
 * adds an open-addressing index.
 */
#include "json/value.h"

#include "json/raw.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

namespace klimora::json {

// ---- Str -------------------------------------------------------------------

bool Str::is_plain(std::string_view s) noexcept {
  const char* p = s.data();
  const char* end = p + s.size();
  // The bytes after where detail::skip_plain stops are checked one by one: any byte below 0x20, a
  // quotation mark or a backslash makes the text not plain.
  p = detail::skip_plain(p, end);
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

Str::Str(std::string_view s) : Str(s, is_plain(s)) {}

Str::Str(std::string_view s, bool plain) {
  assert(plain == is_plain(s));
  // The heap length is a uint32_t, so a longer text throws before any byte is written.
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("text too long");
  // All 15 bytes are zeroed first, so unused inline bytes are zero; same_rep compares whole words
  // and relies on this.
  clear();
  b_[14] = plain ? 1 : 0;
  // For example, a 13-byte text is kept inline with b_[0] = 13, while a 14-byte one goes to the
  // heap.
  if (s.size() <= kInline) {
    b_[0] = static_cast<unsigned char>(s.size());
    if (!s.empty()) std::memcpy(b_ + 1, s.data(), s.size());
    return;
  }
  // Only the header plus the exact text is allocated; data[1] just marks where the text starts, so
  // a 20-byte text needs offsetof(Heap, data) + 20 bytes.
  void* raw = ::operator new(offsetof(Heap, data) + s.size());
  Heap* h = static_cast<Heap*>(raw);
  // operator new returns raw memory, so the counter is built in place, starting at 1 for this
  // holder.
  new (&h->rc) std::atomic<uint32_t>(1);
  h->len = static_cast<uint32_t>(s.size());
  std::memcpy(h->data, s.data(), s.size());
  b_[0] = kHeap;
  std::memcpy(b_ + 1, &h, sizeof h);
}

Str::Str(const Str& o) noexcept {
  // Only bytes 0..14 are copied; byte 15 is the holder's, such as a Value's type, and stays
  // untouched.
  std::memcpy(b_, o.b_, kOwn);
  if (b_[0] == kHeap) heap()->rc.fetch_add(1, std::memory_order_relaxed);
}

Str::Str(Str&& o) noexcept {
  std::memcpy(b_, o.b_, kOwn);
  // The moved-from Str becomes empty and inline, so its destructor frees nothing.
  o.clear();
}

Str& Str::operator=(const Str& o) noexcept {
  if (this != &o) {
    // The new text's count is raised before the old one is released, so the count never passes
    // through zero when both name the same heap block.
    if (o.b_[0] == kHeap) o.heap()->rc.fetch_add(1, std::memory_order_relaxed);
    release();
    std::memcpy(b_, o.b_, kOwn);
  }
  return *this;
}

Str& Str::operator=(Str&& o) noexcept {
  if (this != &o) {
    release();
    std::memcpy(b_, o.b_, kOwn);
    o.clear();
  }
  return *this;
}

void Str::release() noexcept {
  if (b_[0] == kHeap) {
    Heap* h = heap();
    // Only the holder that takes the count from 1 to 0 ends the atomic's life and frees the block;
    // acq_rel orders the other holders' reads before the free.
    if (h->rc.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      h->rc.~atomic();
      ::operator delete(h);
    }
  }
  clear();
}

// ---- Value -----------------------------------------------------------------

namespace {
[[noreturn]] void wrong_type(const char* want) {
  throw std::logic_error(std::string("JSON value is not ") + want);
}
}  // namespace

// ---- Shared nodes ----------------------------------------------------------

namespace {

template <class T>
detail::Node<T>* share(detail::Node<T>* n) {
  // A pinned node may have a mutable reference into it outstanding.
  if (n->pinned.load(std::memory_order_relaxed)) return new detail::Node<T>(T(n->data));
  n->refs.fetch_add(1, std::memory_order_relaxed);
  return n;
}

template <class T>
void drop(detail::Node<T>* n) noexcept {
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n;
}

// The node's data for writing: a node shared with another value is copied
// first (its children stay shared), and the node is pinned.
template <class T>
T& own(detail::Node<T>*& n) {
  // A node held by others is replaced by a copy whose child values are copies of the originals;
  // this value then gives up its share of the old node.
  if (n->refs.load(std::memory_order_acquire) != 1) {
    auto* mine = new detail::Node<T>(T(n->data));
    drop(n);
    n = mine;
  }
  // The node is pinned even when it was not copied, because the caller gets a mutable reference.
  // Nothing shown ever unpins it.
  n->pinned.store(true, std::memory_order_relaxed);
  return n->data;
}

}  // namespace

Value::Value(std::string_view s) {
  new (&u_.s) Str(s);
  set_t(Type::String);
}
Value::Value(Str s) noexcept {
  new (&u_.s) Str(std::move(s));
  set_t(Type::String);
}
Value::Value(Array a) {
  // zero() runs before the pointer is stored, so byte 8 (the raw flag) stays 0 and the pointer is
  // read as a node.
  zero();
  u_.a = new detail::Node<Array>(std::move(a));
  set_t(Type::Array);
}
Value::Value(Object o) {
  zero();
  u_.o = new detail::Node<Object>(std::move(o));
  set_t(Type::Object);
}

Value Value::big_int(std::string_view digits) {
  Value v;
  new (&v.u_.s) Str(digits);
  v.set_t(Type::BigInt);
  return v;
}
Value Value::object() { return Value(Object()); }
Value Value::array() { return Value(Array()); }

Value::Value(const Value& o) {
  switch (o.t()) {
    case Type::String:
    case Type::BigInt:
      new (&u_.s) Str(o.u_.s);
      set_t(o.t());
      break;
    case Type::Array:
    case Type::Object:
      if (o.raw()) {
        // Text is never written to: it is shared as it is.
        std::memcpy(static_cast<void*>(&u_), &o.u_, sizeof u_);
        u_.r->refs.fetch_add(1, std::memory_order_relaxed);
      } else if (o.t() == Type::Array) {
        zero();
        u_.a = share(o.u_.a);
        set_t(Type::Array);
      } else {
        zero();
        u_.o = share(o.u_.o);
        set_t(Type::Object);
      }
      break;
    default:  // scalars
      // Null, Bool, Int and Double have nothing to share, so all 16 bytes, type included, are
      // copied.
      std::memcpy(static_cast<void*>(&u_), &o.u_, sizeof u_);
  }
}

// Takes o's payload into this value, which holds nothing; o becomes null.
void Value::steal(Value& o) noexcept {
  const Type t = o.t();
  if (t == Type::String || t == Type::BigInt) {
    new (&u_.s) Str(std::move(o.u_.s));
    // The moved-from Str was cleared, so this destructor call releases nothing; it only ends that
    // member's life.
    o.u_.s.~Str();
    set_t(t);
  } else {
    // Scalars and the container pointers move bit for bit, type included.
    std::memcpy(static_cast<void*>(&u_), &o.u_, sizeof u_);
  }
  // o becomes Null, so its destructor does nothing. For a container, this hands over the reference
  // without changing the count.
  o.zero();
}

Value::Value(Value&& o) noexcept { steal(o); }

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // Copying into a temporary first means that if copying throws (share may allocate), this value
    // is left as it was.
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // o may live inside this value (v = std::move(v["x"])): take it first.
    Value tmp;
    tmp.steal(o);
    destroy();
    steal(tmp);
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (t()) {
    case Type::String:
    case Type::BigInt:
      u_.s.~Str();
      break;
    case Type::Array:
      if (raw())
        detail::RawAccess::drop(u_.r);
      else
        drop(u_.a);
      break;
    case Type::Object:
      if (raw())
        detail::RawAccess::drop(u_.r);
      else
        drop(u_.o);
      break;
    default:
      break;
  }
  zero();
}

// ---- Containers held as text ---------------------------------------------

namespace detail {
Value RawAccess::hold(Raw* r) {
  Value v;
  v.u_.r = r;
  // The pointer fills bytes 0..7, so byte 8 is free to flag raw text; the type goes in byte 15 as
  // usual.
  reinterpret_cast<unsigned char*>(&v.u_)[8] = 1;
  v.set_t(r->object() ? Type::Object : Type::Array);
  return v;
}
Raw* RawAccess::raw_of(const Value& v) noexcept {
  return (v.t() == Type::Array || v.t() == Type::Object) && v.raw() ? v.u_.r : nullptr;
}
}  // namespace detail

const detail::Node<Array>* Value::array_node() const {
  return raw() ? detail::RawAccess::array_of(*u_.r) : u_.a;
}
const detail::Node<Object>* Value::object_node() const {
  return raw() ? detail::RawAccess::object_of(*u_.r) : u_.o;
}

void Value::own_raw() {
  detail::Raw* r = u_.r;
  const Type type = t();
  void* node;
  if (type == Type::Object)
    node = detail::RawAccess::object_of(*r);
  else
    node = detail::RawAccess::array_of(*r);
  // When only this value holds the text, made is cleared and the node built from the text is used
  // directly. Otherwise the node is shared, or copied when pinned. Either way the Raw reference is
  // then dropped.
  if (r->refs.load(std::memory_order_acquire) == 1) {
    // Alone with the text: what was read from it becomes ours.
    r->made.store(nullptr, std::memory_order_relaxed);
  } else if (type == Type::Object) {
    node = share(static_cast<detail::Node<Object>*>(node));
  } else {
    node = share(static_cast<detail::Node<Array>*>(node));
  }
  detail::RawAccess::drop(r);
  zero();
  if (type == Type::Object)
    u_.o = static_cast<detail::Node<Object>*>(node);
  else
    u_.a = static_cast<detail::Node<Array>*>(node);
  set_t(type);
}

std::string_view Value::written_text() const noexcept {
  if ((t() == Type::Array || t() == Type::Object) && raw()) return u_.r->text();
  return {};
}

bool Value::as_bool() const {
  if (t() != Type::Bool) wrong_type("a boolean");
  return u_.b;
}
int64_t Value::as_int() const {
  if (t() != Type::Int) wrong_type("a 64-bit integer");
  return u_.i;
}
double Value::as_double() const {
  if (t() == Type::Double) return u_.d;
  if (t() == Type::Int) return static_cast<double>(u_.i);
  if (t() == Type::BigInt) return std::strtod(std::string(u_.s.view()).c_str(), nullptr);
  wrong_type("a number");
}
std::string_view Value::as_string() const {
  if (t() != Type::String) wrong_type("a string");
  return u_.s.view();
}
std::string_view Value::big_int_text() const {
  if (t() != Type::BigInt) wrong_type("a big integer");
  return u_.s.view();
}
const Str& Value::as_str() const {
  if (t() != Type::String) wrong_type("a string");
  return u_.s;
}
const Array& Value::as_array() const {
  if (t() != Type::Array) wrong_type("an array");
  return array_node()->data;
}
Array& Value::as_array() {
  if (t() != Type::Array) wrong_type("an array");
  if (raw()) own_raw();
  return own(u_.a);
}
const Object& Value::as_object() const {
  if (t() != Type::Object) wrong_type("an object");
  return object_node()->data;
}
Object& Value::as_object() {
  if (t() != Type::Object) wrong_type("an object");
  if (raw()) own_raw();
  return own(u_.o);
}

bool Value::shares_node_with(const Value& o) const noexcept {
  if (t() != o.t() || (t() != Type::Array && t() != Type::Object)) return false;
  if (raw() != o.raw()) return false;
  // Two Raw-held values count as one node when they hold the same Raw, or two Raws with equal src
  // and number.
  if (raw()) return u_.r == o.u_.r || (u_.r->src == o.u_.r->src && u_.r->number == o.u_.r->number);
  return u_.a == o.u_.a;
}

std::optional<int64_t> Value::get_int() const noexcept {
  if (t() == Type::Int) return u_.i;
  return std::nullopt;
}
std::optional<std::string_view> Value::get_string() const noexcept {
  if (t() == Type::String) return u_.s.view();
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  return t() == Type::Object ? object_node()->data.find(key) : nullptr;
}
Value* Value::find(std::string_view key) {
  if (t() != Type::Object) return nullptr;
  // Only a hit is handed out for writing; a miss leaves the node shared.
  if (raw()) {
    if (!object_node()->data.find(key)) return nullptr;
    own_raw();
  }
  const Value* hit = u_.o->data.find(key);
  if (!hit) return nullptr;
  const detail::Node<Object>* before = u_.o;
  Object& mine = own(u_.o);
  // If own() swapped in a copy, hit still points into the old node, so the key is looked up again
  // in the copy.
  return u_.o == before ? const_cast<Value*>(hit) : mine.find(key);
}
Value& Value::operator[](std::string_view key) {
  // Only Null converts to an empty object; any other non-object makes as_object throw.
  if (t() == Type::Null) *this = Value::object();
  return as_object()[key];
}

bool operator==(const Value& a, const Value& b) {
  if (a.t() != b.t()) return false;
  switch (a.t()) {
    case Type::Null:
      return true;
    case Type::Bool:
      return a.u_.b == b.u_.b;
    case Type::Int:
      return a.u_.i == b.u_.i;
    case Type::Double:
      return a.u_.d == b.u_.d;
    case Type::String:
    case Type::BigInt:
      return a.u_.s.view() == b.u_.s.view();
    case Type::Array:
      // Raw-held containers compare through the node read from their text, so a Raw value and a
      // node value with the same contents are equal.
      return a.array_node()->data == b.array_node()->data;
    case Type::Object:
      return a.object_node()->data == b.object_node()->data;
  }
  return false;
}

// ---- Object ----------------------------------------------------------------

namespace {
constexpr size_t kIndexFrom = 16;  // objects this large get a hash index
constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
inline size_t hash_key(std::string_view k) noexcept { return std::hash<std::string_view>{}(k); }
}  // namespace

Object::Object(std::initializer_list<std::pair<std::string_view, Value>> init) {
  for (const auto& [k, v] : init) set(k, v);
}

std::optional<size_t> Object::index_of(std::string_view key) const noexcept {
  // A clear bit proves the key is absent; a set bit may come from another key with the same bit,
  // so the search continues.
  if (!(keys_ & key_bit(key))) return std::nullopt;
  if (index_.empty()) {
    // Records of a few dozen members are looked up by name again and again:
    // a short key is compared with each member's key as two words.
    if (key.size() <= Str::kInline) {
      // A key of at most 13 bytes is inline in both Strs, and plain depends only on the text, so
      // equal keys give equal bytes 0..14.
      const Str probe(key, Str::is_plain(key));
      for (size_t i = 0; i < members_.size(); ++i)
        if (members_[i].key_.same_rep(probe)) return i;
      return std::nullopt;
    }
    for (size_t i = 0; i < members_.size(); ++i)
      if (members_[i].key() == key) return i;
    return std::nullopt;
  }
  size_t mask = index_.size() - 1;
  // The table size is a power of two and at least twice the member count, so probing always
  // reaches an empty slot and stops.
  for (size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    uint32_t at = index_[slot];
    if (at == kEmpty) return std::nullopt;
    if (members_[at].key() == key) return at;
  }
}

void Object::index_insert(size_t pos) {
  size_t mask = index_.size() - 1;
  size_t slot = hash_key(members_[pos].key()) & mask;
  while (index_[slot] != kEmpty) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(pos);
}

void Object::rebuild_index() {
  if (members_.size() < kIndexFrom) {
    std::vector<uint32_t>().swap(index_);
    return;
  }
  // Starting at 32, cap doubles until it is at least twice the size: 16 members give 32, and 40
  // members go 32, 64, 128.
  size_t cap = 32;
  while (cap < members_.size() * 2) cap <<= 1;
  index_.assign(cap, kEmpty);
  for (size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

const Value* Object::find(std::string_view key) const noexcept {
  auto i = index_of(key);
  return i ? &members_[*i].value : nullptr;
}
Value* Object::find(std::string_view key) noexcept {
  auto i = index_of(key);
  return i ? &members_[*i].value : nullptr;
}

void Object::append_new(Str key, Value v) {
  keys_ |= key_bit(key.view());
  members_.push_back(Member{std::move(key), std::move(v)});
  // Below 16 members with no index, nothing more is done; the 16th append finds index_.size() 0 <
  // 32 and builds the index.
  if (index_.empty() && members_.size() < kIndexFrom) return;
  // Once the table is less than twice the member count, it is rebuilt larger, so linear probes
  // stay short.
  if (index_.size() < members_.size() * 2)
    rebuild_index();
  else
    index_insert(members_.size() - 1);
}

Value& Object::set(std::string_view key, Value v) {
  // An existing key keeps its position; only its value is replaced.
  if (auto i = index_of(key)) return members_[*i].value = std::move(v);
  append_new(Str(key), std::move(v));
  return members_.back().value;
}
Value& Object::set(Str key, Value v) {
  if (auto i = index_of(key.view())) return members_[*i].value = std::move(v);
  append_new(std::move(key), std::move(v));
  return members_.back().value;
}
Value& Object::operator[](std::string_view key) {
  if (auto i = index_of(key)) return members_[*i].value;
  append_new(Str(key), Value());
  return members_.back().value;
}

bool Object::erase(std::string_view key) {
  auto i = index_of(key);
  if (!i) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(*i));
  // The mask is rebuilt from the remaining keys because another key may share the removed key's
  // bit. The index is rebuilt because the members after the removed one shift down, and below 16
  // members the index is dropped.
  keys_ = 0;
  for (const Member& m : members_) keys_ |= key_bit(m.key());
  rebuild_index();
  return true;
}

void Object::shrink_to_fit() { members_.shrink_to_fit(); }

bool operator==(const Object& a, const Object& b) {
  if (a.members_.size() != b.members_.size()) return false;
  for (size_t i = 0; i < a.members_.size(); ++i) {
    // Keys are compared position by position, so two objects with the same members in a different
    // order are unequal.
    if (a.members_[i].key() != b.members_[i].key()) return false;
    if (!(a.members_[i].value == b.members_[i].value)) return false;
  }
  return true;
}

}  // namespace klimora::json
