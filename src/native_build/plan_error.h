// The planner's one kind of hard error: a malformed request (room count,
// unknown room, bad template). Everything that merely makes a plan unfit to
// write is a line in its problems instead; this is never used for those.
#pragma once

#include <stdexcept>
#include <string>

#include "common/message.h"

namespace klimora::native_build {

class PlanError : public std::runtime_error {
 public:
  explicit PlanError(common::Message message)
      : std::runtime_error(message.render(common::Lang::zh)), message_(std::move(message)) {}
  explicit PlanError(const std::string& text) : PlanError(common::Message::verbatim(text)) {}

  const common::Message& message() const noexcept { return message_; }

 private:
  common::Message message_;
};

}  // namespace klimora::native_build
