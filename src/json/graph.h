// Walks over the platform serializer's object graph: integer-keyed
// dictionaries with `$`-prefixed metadata keys, `$ref` entries standing for
// records written elsewhere, and `$id` numbering. Nothing here changes a
// document it is given.
#pragma once

#include <functional>

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace klimora::json {

// The integer a dictionary key names ("52045", "-8"); nothing for "$id",
// "abc" or an empty key.
std::optional<int64_t> int_key(std::string_view key) noexcept;

// Whether an entry is a reference object standing for a record written
// elsewhere in the document.
inline bool is_ref(const Value& v) noexcept { return v.is_object() && v.find("$ref") != nullptr; }

// Calls f(key, item) for every item of an integer-keyed dictionary: keys that
// begin with "$" and values that are not objects are skipped. A dictionary
// that is absent, null or not an object has no items.
template <class F>
void for_each_item(const Value* dict, F&& f) {
  if (!dict || !dict->is_object()) return;
  for (const auto& m : dict->as_object()) {
    if (!m.key().empty() && m.key()[0] == '$') continue;
    if (!m.value.is_object()) continue;
    f(m.key(), m.value);
  }
}
template <class F>
void for_each_item(Value* dict, F&& f) {
  if (!dict || !dict->is_object()) return;
  for (auto& m : dict->as_object()) {
    if (!m.key().empty() && m.key()[0] == '$') continue;
    if (!m.value.is_object()) continue;
    f(m.key(), m.value);
  }
}

// As for_each_item, but also skips `$ref` entries: only full records.
template <class F>
void for_each_record(const Value* dict, F&& f) {
  for_each_item(dict, [&](std::string_view k, const Value& v) {
    if (!is_ref(v)) f(k, v);
  });
}
template <class F>
void for_each_record(Value* dict, F&& f) {
  for_each_item(dict, [&](std::string_view k, Value& v) {
    if (!is_ref(v)) f(k, v);
  });
}

// The largest integer written as an all-digit `$id` text anywhere in the
// value ("007" counts as 7), or `cur` when none is larger. The value of a
// `$id` member itself is not looked into. The reader learns the same number
// for a whole document while reading it (ReadFacts in json/json.h).
int64_t max_id(const Value& v, int64_t cur = 0);

// Calls f(id, ref) once for every object within v (v itself included),
// depth-first in document order, an object before what it holds: `id` is
// the text of the object's `$id` member when that is a string, else empty;
// `ref` is its `$ref` member, or nullptr. Both are valid during the call; an
// `id` of digits only stays valid as long as the document. Parts still held
// as their text are walked on that text: no node is made for them.
void for_each_object_ids(const Value& v, const std::function<void(std::string_view id, const Value* ref)>& f);

// Reads every container within v that is still held as text into nodes
// (kept beside the text), for a document that many walks will go through.
void make_nodes(const Value& v);

// The integer an all-digit `$id` text names (leading zeros count for
// nothing, too long a text saturates at INT64_MAX); nothing for other texts.
std::optional<int64_t> id_number(std::string_view text) noexcept;

}  // namespace klimora::json
