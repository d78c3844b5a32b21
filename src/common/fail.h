// Fail: a refusal meant for the operator. Its text reaches the page or the
// terminal unchanged, in the operator's language.
#pragma once

#include <stdexcept>
#include <string>

namespace klimora::common {

class Fail : public std::runtime_error {
 public:
  explicit Fail(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace klimora::common
