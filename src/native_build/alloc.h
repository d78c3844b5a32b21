// Identifier allocation for one plan: the object id counter (`Alloc`), the
// copying of a template subtree under fresh object ids (`reid`, `fix_refs`)
// and the global id cursor for device and load ids. One counter and one cursor
// live for one plan; nothing here is remembered between plans, and nothing
// here hands out an id that the document receiving it already holds.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/value.h"

namespace klimora::native_build {

using IdSet = std::unordered_set<int64_t>;
using IdMap = std::unordered_map<std::string, std::string>;

// Every all-digit `$id` of a document, as numbers ("007" counts as 7).
IdSet collect_ids(const json::Value& doc);

// The object id counter: hands out decimal texts from a start value upward.
class Alloc {
 public:
  explicit Alloc(int64_t start) : next_(start) {}
  // The current number as text; the counter then moves on by one.
  std::string operator()() { return std::to_string(next_++); }
  // As operator(), but passes over every number in `held`: an id for a
  // document whose own ids are not below this counter's start.
  std::string next_avoiding(const IdSet& held);
  int64_t peek() const noexcept { return next_; }

 private:
  int64_t next_;
};

// Gives every object of the subtree whose `$id` is text a new id from
// `alloc`, depth first in document order (an object before its members),
// recording old -> new in `idmap`. With `avoid`, ids in it are passed over.
void reid(json::Value& node, Alloc& alloc, IdMap& idmap, const IdSet* avoid = nullptr);
// Points every `$ref` of the subtree whose text is a key of `idmap` at the
// mapped id; other references keep their value.
void fix_refs(json::Value& node, const IdMap& idmap);
// A deep copy of `node` under fresh object ids with its inner references
// repointed (a fresh map for this subtree alone).
json::Value copy_fresh(const json::Value& node, Alloc& alloc, const IdSet* avoid = nullptr);

// The cursor start of a plan: the larger of `LargestDistributedGlobalId` and
// the largest integer `ID` of the climate devices and loads, plus 1.
int64_t global_cursor_start(const json::Value& climate, const json::Value& system);

// The global id cursor: hands out a device id and a load id in adjacent pairs.
// A pair is passed over when either id is in `held`, so that a new zone never
// takes the id of a registry entry or record already on the processor.
class GlobalIds {
 public:
  GlobalIds(int64_t start, IdSet held) : next_(start), held_(std::move(held)) {}
  std::pair<int64_t, int64_t> take_pair();
  int64_t next() const noexcept { return next_; }

 private:
  int64_t next_;
  IdSet held_;
};

}  // namespace klimora::native_build
