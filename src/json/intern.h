// One shared copy of each long text a reader meets: type tags, key names and
// values repeat throughout a configuration. Not safe for two threads at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace klimora::json::detail {

// Long texts repeat throughout a configuration (type tags, key names): one
// shared copy serves them all. Open addressing over a word-at-a-time hash.
class InternTable {
 public:
  Str get(std::string_view sv, bool plain) {
    if (slots_.empty()) slots_.resize(1024);
    uint64_t h = hash(sv);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.idx == 0) {
        strs_.emplace_back(sv, plain);
        s = Slot{h, static_cast<uint32_t>(strs_.size())};
        if (strs_.size() * 2 > slots_.size()) grow();
        return strs_.back();
      }
      if (s.h == h && strs_[s.idx - 1].view() == sv) return strs_[s.idx - 1];
    }
  }

 private:
  struct Slot {
    uint64_t h = 0;
    uint32_t idx = 0;  // position in strs_ plus one; 0 is empty
  };
  static uint64_t hash(std::string_view sv) {
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ sv.size();
    const char* p = sv.data();
    size_t n = sv.size();
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
      h ^= h >> 32;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 29);
  }
  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    size_t mask = bigger.size() - 1;
    for (const Slot& s : slots_) {
      if (s.idx == 0) continue;
      size_t i = s.h & mask;
      while (bigger[i].idx != 0) i = (i + 1) & mask;
      bigger[i] = s;
    }
    slots_.swap(bigger);
  }
  std::vector<Slot> slots_;
  std::vector<Str> strs_;
};

}  // namespace klimora::json::detail
