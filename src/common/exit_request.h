// ExitRequest: how a command-line run ends in an orderly way, with an
// operator message (printed after an empty line, exit status 1) or with a
// bare exit status. The engine raises it for every refusal; it is never an
// internal failure.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "common/message.h"

namespace klimora::common {

class ExitRequest : public std::runtime_error {
 public:
  explicit ExitRequest(Message message)
      : std::runtime_error(message.render(Lang::zh)), message_(std::move(message)) {}
  // A text that is no sentence of the catalogue.
  explicit ExitRequest(const std::string& text) : ExitRequest(Message::verbatim(text)) {}
  explicit ExitRequest(const char* text) : ExitRequest(Message::verbatim(text)) {}
  explicit ExitRequest(int code) : std::runtime_error("exit " + std::to_string(code)), code_(code) {}

  // The message in the program's language, if the run ends with one.
  std::optional<std::string> message() const {
    if (!message_) return std::nullopt;
    return message_->text();
  }
  const std::optional<Message>& operator_message() const noexcept { return message_; }
  const std::optional<int>& code() const noexcept { return code_; }
  // The run's exit status: 1 with a message, else the status asked for.
  int exit_status() const noexcept { return message_ ? 1 : code_.value_or(0); }

 private:
  std::optional<Message> message_;
  std::optional<int> code_;
};

}  // namespace klimora::common
