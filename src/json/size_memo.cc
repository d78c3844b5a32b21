/*
 * Counts a document's compact written size once, keeping each member's size down to a given depth,
 * so that the size of an edited copy can be found later. size_like walks the copy and the counted
 * document side by side: any part that still shares its node reuses the memo, and only the changed
 * parts are counted again.
 */
#include "json/size_memo.h"

#include "json/json.h"

namespace klimora::json {

namespace {
// The written size of a key: the text quoted, and the colon after it.
size_t key_size(const Str& key) {
  // A plain key is its bytes plus two quotes, and any other key is sized as a string value; the 1
  // is the colon. For example, plain `ab` gives 2 + 2 + 1 = 5.
  return (key.plain() ? key.size() + 2 : json::dumped_size(Value(key))) + 1;
}
}  // namespace

SizeMemo::SizeMemo(const Value& before, int depth) : before_(before), root_(count(before, depth)) {}

SizeMemo::Part SizeMemo::count(const Value& v, int depth) {
  Part p;
  // Past the depth, or for a scalar, only the total is kept; with no members, size_like later
  // counts such a part whole.
  if (depth <= 0 || !(v.is_object() || v.is_array())) {
    p.size = json::dumped_size(v);
    return p;
  }
  // Braces or brackets, and a comma between two items.
  size_t n = 2;
  if (v.is_object()) {
    const Object& o = v.as_object();
    p.members.reserve(o.size());
    for (const auto& m : o) {
      p.members.push_back(count(m.value, depth - 1));
      n += key_size(m.key_) + p.members.back().size;
    }
    // For {"a":1,"b":2}: 2 + (4 + 1) * 2 + 1 = 13.
    if (!o.empty()) n += o.size() - 1;
  } else {
    const Array& a = v.as_array();
    p.members.reserve(a.size());
    for (const Value& item : a) {
      p.members.push_back(count(item, depth - 1));
      n += p.members.back().size;
    }
    if (!a.empty()) n += a.size() - 1;
  }
  p.size = n;
  return p;
}

size_t SizeMemo::size_like(const Value& now, const Value& before, const Part& part) {
  if (now.shares_node_with(before)) return part.size;
  // A container counted item by item in the memo, of the same kind now.
  if (part.members.empty() || now.type() != before.type()) return json::dumped_size(now);
  size_t n = 2;
  if (now.is_object()) {
    const Object& o = now.as_object();
    const Object& b = before.as_object();
    size_t i = 0;
    for (const auto& m : o) {
      n += key_size(m.key_);
      // A member's memo is reused only when its key is at the same index as before; an insert or
      // an erase shifts the later members, which are then counted whole.
      if (i < b.size() && b.at_index(i).key() == m.key())
        n += size_like(m.value, b.at_index(i).value, part.members[i]);
      else
        n += json::dumped_size(m.value);
      ++i;
    }
    if (!o.empty()) n += o.size() - 1;
  } else {
    const Array& a = now.as_array();
    const Array& b = before.as_array();
    for (size_t i = 0; i < a.size(); ++i)
      n += i < b.size() ? size_like(a[i], b[i], part.members[i]) : json::dumped_size(a[i]);
    if (!a.empty()) n += a.size() - 1;
  }
  return n;
}

size_t SizeMemo::dumped_size(const Value& now) const { return size_like(now, before_, root_); }

}  // namespace klimora::json
