/*
 * Gives a copied subtree its own `$id`s and checks a document's references. `clone` makes two
 * passes over a private copy: `renumber` replaces each text `$id` with the next counter value and
 * records old→new in a table, then `repoint` rewrites each text `$ref` found in that table.
 * `check_references` flattens the document through `collect` into typed keys and reports duplicate
 * ids and dangling refs through `first_five`. The remaining functions read id-keyed maps and find
 * a template's first device and its load.
 */
#include "climate_bulk_add/clone.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "climate_bulk_add/shown.h"
#include "common/exit_request.h"
#include "json/graph.h"
#include "json/json.h"

namespace klimora::climate_bulk_add {

std::string IdAlloc::next() {
  // Checked before the increment, so `++last_` can never overflow the signed counter.
  if (last_ == INT64_MAX)
    throw common::ExitRequest("the documents' $id numbers are at the 64-bit limit (" + std::to_string(last_) +
                      "): no new $id can be given");
  // Pre-increment: a counter built from 30 issues "31", then "32".
  return std::to_string(++last_);
}

namespace {

using IdTable = std::unordered_map<std::string, std::string>;

// Only text `$id`s are renamed, and a numeric `$id` stays. When the subtree repeats an id, the
// table keeps the number of the later copy in pre-order.
void renumber(json::Value& v, IdAlloc& ids, IdTable& table) {
  if (v.is_object()) {
    json::Object& o = v.as_object();
    if (json::Value* id = o.find("$id"); id && id->is_string()) {
      std::string fresh = ids.next();
      table[std::string(id->as_string())] = fresh;
      *id = json::Value(fresh);
    }
    for (auto& m : o)
      if (m.value.is_object() || m.value.is_array()) renumber(m.value, ids, table);
  } else if (v.is_array()) {
    for (auto& item : v.as_array())
      if (item.is_object() || item.is_array()) renumber(item, ids, table);
  }
}

// A `$ref` missing from the table points outside the subtree and keeps its value.
void repoint(json::Value& v, const IdTable& table) {
  if (v.is_object()) {
    json::Object& o = v.as_object();
    if (json::Value* ref = o.find("$ref"); ref && ref->is_string()) {
      if (auto it = table.find(std::string(ref->as_string())); it != table.end()) *ref = json::Value(it->second);
    }
    for (auto& m : o)
      if (m.value.is_object() || m.value.is_array()) repoint(m.value, table);
  } else if (v.is_array()) {
    for (auto& item : v.as_array())
      if (item.is_object() || item.is_array()) repoint(item, table);
  }
}

// Collected `$id` and `$ref` values, keyed so that "7" and 7 stay apart.
struct Collected {
  // How often each typed key occurs as an `$id`; a count above 1 is a duplicate.
  std::unordered_map<std::string, size_t> id_count;
  std::vector<std::string> refs;
  // The first value seen for each key, kept only to show it in messages.
  std::unordered_map<std::string, const json::Value*> value_of;
};

std::string key_of(const json::Value& v) {
  // A leading 's' for texts and 'v' for other values: "7" becomes "s7" and 7 becomes "v7". Because
  // 's' sorts below 'v', texts come first.
  std::string k(1, v.is_string() ? 's' : 'v');
  k.append(v.is_string() ? std::string(v.as_string()) : json::dump_json(v));
  return k;
}

void collect(const json::Value& v, Collected& c) {
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      // An `$id` or `$ref` value is recorded but never walked into, even when it is an object.
      if (m.key() == "$id" || m.key() == "$ref") {
        std::string k = key_of(m.value);
        c.value_of.emplace(k, &m.value);
        if (m.key() == "$id")
          ++c.id_count[k];
        else
          c.refs.push_back(std::move(k));
      } else if (m.value.is_object() || m.value.is_array()) {
        collect(m.value, c);
      }
    }
  } else if (v.is_array()) {
    for (const auto& item : v.as_array())
      if (item.is_object() || item.is_array()) collect(item, c);
  }
}

// The first five keys in text order (texts before other values), shown.
std::string first_five(std::vector<std::string> keys, const Collected& c) {
  std::sort(keys.begin(), keys.end());
  // A dangling ref can be named many times, so repeats are removed after sorting and before the
  // cap of five.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::string> items;
  for (size_t i = 0; i < keys.size() && i < 5; ++i) items.push_back(shown_in_list(c.value_of.at(keys[i])));
  return bracketed(items);
}

}  // namespace

json::Value clone(const json::Value& subtree, IdAlloc& ids) {
  json::Value copy = subtree;
  IdTable table;
  // Renumbering must finish before repointing, because a `$ref` can come before the `$id` it
  // names, as a device's ref to a load stored after it.
  renumber(copy, ids, table);
  if (!table.empty()) repoint(copy, table);
  return copy;
}

std::vector<std::string> check_references(const json::Value& doc, std::string_view label) {
  Collected c;
  collect(doc, c);
  std::vector<std::string> dup, dangling;
  for (const auto& [k, n] : c.id_count)
    if (n > 1) dup.push_back(k);
  for (const auto& k : c.refs)
    if (!c.id_count.count(k)) dangling.push_back(k);
  std::vector<std::string> problems;
  if (!dup.empty()) problems.push_back(std::string(label) + ": duplicate $id " + first_five(dup, c));
  if (!dangling.empty()) problems.push_back(std::string(label) + ": dangling $ref " + first_five(dangling, c));
  return problems;
}

NumericEntries _numeric(const json::Value& doc, std::string_view member) {
  NumericEntries out;
  const json::Value* map = doc.find(member);
  if (!map || !map->is_object()) return out;
  // Maps each id to its index in `out`, so a repeated id overwrites the pointer at its first
  // position.
  std::unordered_map<int64_t, size_t> at;
  for (const auto& m : map->as_object()) {
    // Names starting with `$` are skipped before parsing; an empty name goes on to `int_key`.
    if (!m.key().empty() && m.key()[0] == '$') continue;
    if (!m.value.is_object()) continue;
    auto id = json::int_key(m.key());
    if (!id) continue;
    if (auto it = at.find(*id); it != at.end()) {
      out[it->second].second = &m.value;
    } else {
      at.emplace(*id, out.size());
      out.emplace_back(*id, &m.value);
    }
  }
  return out;
}

Entry first_thermostat(const json::Value& climate) {
  // The first member whose name does not start with `$` is taken by stored order, not by smallest
  // id.
  const json::Value* devices = climate.find("devices");
  if (devices && devices->is_object())
    for (const auto& m : devices->as_object())
      if (m.key().empty() || m.key()[0] != '$') return Entry{std::string(m.key()), &m.value};
  return {};
}

Entry load_of(const json::Value& climate, const json::Value& device_id) {
  const json::Value* loads = climate.find("loads");
  if (loads && loads->is_object())
    for (const auto& m : loads->as_object()) {
      if (!m.key().empty() && m.key()[0] == '$') continue;
      const json::Value* parent = m.value.find("parentDeviceID");
      if (parent && *parent == device_id) return Entry{std::string(m.key()), &m.value};
    }
  return {};
}

}  // namespace klimora::climate_bulk_add
