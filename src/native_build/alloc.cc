/*
 * Implements the id helpers: collecting a document's numeric $ids, handing out object ids that
 * skip held ones, renumbering a subtree's $ids and repointing its $refs, and choosing and
 * advancing the global id cursor. copy_fresh runs reid before fix_refs on its copy, because
 * fix_refs reads the map that reid fills.
 */
#include "native_build/alloc.h"

#include "json/graph.h"
#include "native_build/doc_util.h"

namespace klimora::native_build {

IdSet collect_ids(const json::Value& doc) {
  IdSet out;
  // Parts of the document still held as text are walked as text.
  json::for_each_object_ids(doc, [&](std::string_view id, const json::Value*) {
    // Only ids that digits_value turns into a number are collected.
    if (auto n = digits_value(id)) out.insert(*n);
  });
  return out;
}

std::string Alloc::next_avoiding(const IdSet& held) {
  while (held.count(next_)) ++next_;
  return (*this)();
}

void reid(json::Value& node, Alloc& alloc, IdMap& idmap, const IdSet* avoid) {
  if (node.is_object()) {
    if (json::Value* id = node.find("$id"); id && id->is_string()) {
      std::string fresh = avoid ? alloc.next_avoiding(*avoid) : alloc();
      // If two objects share an old id, the later one's new id overwrites the entry.
      idmap[std::string(id->as_string())] = fresh;
      *id = json::Value(fresh);
    }
    for (auto& m : node.as_object())
      if (m.value.is_object() || m.value.is_array()) reid(m.value, alloc, idmap, avoid);
  } else if (node.is_array()) {
    for (auto& item : node.as_array()) reid(item, alloc, idmap, avoid);
  }
}

void fix_refs(json::Value& node, const IdMap& idmap) {
  if (node.is_object()) {
    if (json::Value* ref = node.find("$ref"); ref && ref->is_string()) {
      auto it = idmap.find(std::string(ref->as_string()));
      // A reference missing from idmap points outside the subtree and keeps its value.
      if (it != idmap.end()) *ref = json::Value(it->second);
    }
    for (auto& m : node.as_object())
      if (m.value.is_object() || m.value.is_array()) fix_refs(m.value, idmap);
  } else if (node.is_array()) {
    for (auto& item : node.as_array()) fix_refs(item, idmap);
  }
}

json::Value copy_fresh(const json::Value& node, Alloc& alloc, const IdSet* avoid) {
  json::Value copy = node;
  IdMap idmap;
  reid(copy, alloc, idmap, avoid);
  fix_refs(copy, idmap);
  return copy;
}

int64_t global_cursor_start(const json::Value& climate, const json::Value& system) {
  // A missing or non-integer LargestDistributedGlobalId counts as 0.
  int64_t high = to_int(system.find("LargestDistributedGlobalId")).value_or(0);
  for (std::string_view dict : {"devices", "loads"}) {
    json::for_each_record(climate.find(dict), [&](std::string_view, const json::Value& rec) {
      if (auto id = strict_int(rec.find("ID")); id && *id > high) high = *id;
    });
  }
  return high + 1;
}

std::pair<int64_t, int64_t> GlobalIds::take_pair() {
  while (held_.count(next_) || held_.count(next_ + 1)) ++next_;
  std::pair<int64_t, int64_t> ids{next_, next_ + 1};
  next_ += 2;
  return ids;
}

}  // namespace klimora::native_build
