// The planner's one kind of hard error: a malformed request (room count,
// unknown room, bad template). Everything that merely makes a plan unfit to
// write is a line in its problems instead; this is never used for those.
#pragma once

#include <stdexcept>
#include <string>

namespace klimora::native_build {

class PlanError : public std::runtime_error {
 public:
  explicit PlanError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace klimora::native_build
