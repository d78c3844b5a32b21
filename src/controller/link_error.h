// Failures of the link to the processor, in the kinds callers tell apart.
//
// Callers map the kind to their own operator texts; nothing here may ever
// carry the login password in its text.
#pragma once

#include <stdexcept>
#include <string>

namespace klimora::controller {

enum class LinkErrorKind {
  Auth,     // the processor rejected the user name or password
  Timeout,  // no answer in time (connect, greeting, read)
  HostKeyChanged,  // the processor's host key is not the one recorded for it
  Other,    // unreachable, refused, no greeting, no SFTP, link lost
};

class LinkError : public std::runtime_error {
 public:
  LinkError(LinkErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  LinkErrorKind kind() const noexcept { return kind_; }
  bool is_auth() const noexcept { return kind_ == LinkErrorKind::Auth; }
  bool is_timeout() const noexcept { return kind_ == LinkErrorKind::Timeout; }
  bool is_host_key_changed() const noexcept { return kind_ == LinkErrorKind::HostKeyChanged; }

 private:
  LinkErrorKind kind_;
};

}  // namespace klimora::controller
