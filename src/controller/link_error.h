// Failures of the link to the processor, in the kinds callers tell apart.
//
// Callers map the kind to their own operator texts; an error the operator
// can act on as it stands (a host address that cannot be read, a changed
// host key) carries its own message. Nothing here may ever carry the login
// password in its text.
#pragma once

#include <stdexcept>
#include <string>

#include "common/message.h"

namespace klimora::controller {

enum class LinkErrorKind {
  Auth,     // the processor rejected the user name or password
  Timeout,  // no answer in time (connect, greeting, read)
  HostKeyChanged,  // the processor's host key is not the one recorded for it
  Other,    // unreachable, refused, no greeting, no SFTP, link lost
};

class LinkError : public std::runtime_error {
 public:
  // A message of the catalogue; what() is its Chinese rendering.
  LinkError(LinkErrorKind kind, common::Message message)
      : std::runtime_error(message.render(common::Lang::zh)), kind_(kind), message_(std::move(message)) {}
  // A text that is no sentence of ours (the SSH library's own, an internal failure).
  LinkError(LinkErrorKind kind, const std::string& what)
      : std::runtime_error(what), kind_(kind), message_(common::Message::verbatim(what)) {}
  LinkError(LinkErrorKind kind, const char* what) : LinkError(kind, std::string(what)) {}
  LinkErrorKind kind() const noexcept { return kind_; }
  bool is_auth() const noexcept { return kind_ == LinkErrorKind::Auth; }
  bool is_timeout() const noexcept { return kind_ == LinkErrorKind::Timeout; }
  bool is_host_key_changed() const noexcept { return kind_ == LinkErrorKind::HostKeyChanged; }
  // The error for the operator, rendered where it is shown.
  const common::Message& message() const noexcept { return message_; }

 private:
  LinkErrorKind kind_;
  common::Message message_;
};

}  // namespace klimora::controller
