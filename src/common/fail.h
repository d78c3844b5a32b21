// Fail: a refusal meant for the operator. It carries a message of the
// catalogue (or a verbatim text), rendered in the operator's language where
// it reaches the page or the terminal; what() is the Chinese rendering, for
// logs and for callers that only know text.
#pragma once

#include <stdexcept>
#include <string>

#include "common/message.h"

namespace klimora::common {

class Fail : public std::runtime_error {
 public:
  explicit Fail(Message message) : std::runtime_error(message.render(Lang::zh)), message_(std::move(message)) {}
  // A text that is no sentence of the catalogue (it reads the same in every
  // language).
  explicit Fail(const std::string& text) : Fail(Message::verbatim(text)) {}
  explicit Fail(const char* text) : Fail(Message::verbatim(text)) {}

  const Message& message() const noexcept { return message_; }
  // The message's stable name, "" for a verbatim text.
  const std::string& code() const noexcept { return message_.id(); }

 private:
  Message message_;
};

}  // namespace klimora::common
