// Problem: one reason a plan is unfit to write (a zone already taken by a
// name, a dangling reference, no gateway yet), kept as a message so the page
// and the terminal render it in the operator's language. It never decides
// anything: whoever holds a plan with problems writes nothing.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/message.h"

namespace klimora::native_build {

struct Problem {
  common::Message message;

  // Implicit: the planner and the self-check push their messages as they are.
  Problem(common::Message m) : message(std::move(m)) {}  // NOLINT(google-explicit-constructor)
  // Rendered in the current language of the thread.
  std::string text() const { return message.text(); }
  std::string render(common::Lang lang) const { return message.render(lang); }
};

// A problem reads as its text in the current language: what the operator
// would see.
inline bool operator==(const Problem& p, std::string_view text) { return p.text() == text; }
inline bool operator==(const std::vector<Problem>& ps, const std::vector<std::string>& texts) {
  if (ps.size() != texts.size()) return false;
  for (size_t i = 0; i < ps.size(); ++i)
    if (!(ps[i] == texts[i])) return false;
  return true;
}
inline std::ostream& operator<<(std::ostream& out, const Problem& p) { return out << p.text(); }

// Each problem rendered in the current language.
inline std::vector<std::string> problem_texts(const std::vector<Problem>& ps) {
  std::vector<std::string> out;
  out.reserve(ps.size());
  for (const auto& p : ps) out.push_back(p.text());
  return out;
}

}  // namespace klimora::native_build
