// The written size of a document that shares most of its nodes with one
// whose size is known: a plan copies the processor's documents and changes a
// few hundred entries of tens of thousands, so only what changed is walked.
// Never a different number from dumped_size(): a part that is not shared, or
// sits elsewhere than before, is counted from scratch.
#pragma once

#include <cstddef>
#include <vector>

#include "json/value.h"

namespace klimora::json {

class SizeMemo {
 public:
  SizeMemo() = default;
  // Counts `before` once, keeping the sizes of its containers down to
  // `depth` levels. The memo holds a copy of `before` (its nodes, shared).
  explicit SizeMemo(const Value& before, int depth = 2);

  // dumped_size(now), taking the size of every container that is still the
  // node it was in `before` from the memo. A shared node has its size
  // wherever it sits; the memo's entry is found by place, and a member whose
  // key moved is simply counted.
  size_t dumped_size(const Value& now) const;

 private:
  struct Part {
    size_t size = 0;
    std::vector<Part> members;  // of a container within the depth, in order
  };
  static Part count(const Value& v, int depth);
  static size_t size_like(const Value& now, const Value& before, const Part& part);
  Value before_;
  Part root_;
};

}  // namespace klimora::json
