// The store of processor host keys: the first key seen for an address is
// recorded, and a later different key refuses the link.
//
// It never accepts a changed key on its own and never records a key for an
// address that already has one, or may have one: a line it cannot read that
// names the address (a file edited in a text editor) refuses the link rather
// than trusting whatever key comes. A byte-order mark at the start of the
// file is read past. The file lives in the program directory
// unless the caller names another.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/message.h"
#include "controller/host_port.h"

namespace klimora::controller {

inline constexpr const char* KNOWN_HOSTS_FILE = "known_hosts";

struct HostKey {
  std::string type;    // "ssh-ed25519", "ssh-rsa", ...
  std::string base64;  // the public key blob
  friend bool operator==(const HostKey&, const HostKey&) = default;
};

// known_hosts in the program directory.
std::filesystem::path default_known_hosts_path();
// The host-key file a program was given (UTF-8), else known_hosts in its
// program folder `app_dir`.
std::filesystem::path known_hosts_path(const std::optional<std::string>& chosen, const std::string& app_dir);

// The name a host's line starts with: "10.0.0.5" for port 22, "[10.0.0.5]:2222" otherwise.
std::string known_host_id(const HostPort& hp);

// A first key that cannot be written to the file.
class KeyNotRecorded : public std::runtime_error {
 public:
  explicit KeyNotRecorded(common::Message message)
      : std::runtime_error(message.render(common::Lang::zh)), message_(std::move(message)) {}
  const common::Message& message() const noexcept { return message_; }

 private:
  common::Message message_;
};

// Unreadable: the file cannot be read, or a line that names the host is not
// "name type key".
enum class HostKeyVerdict { Recorded, Matches, Changed, Unreadable };

class KnownHosts {
 public:
  explicit KnownHosts(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& file() const noexcept { return file_; }

  // The host's key; nothing when it has none or its line cannot be read.
  std::optional<HostKey> find(std::string_view host_id) const;
  // Compares with the recorded key; records it when the host has none.
  // Raises KeyNotRecorded when a first key cannot be recorded.
  HostKeyVerdict check(std::string_view host_id, const HostKey& key);

 private:
  std::filesystem::path file_;
};

// The operator's message for a refused changed key.
common::Message changed_key_refusal(const HostPort& hp, const std::filesystem::path& file);
// The operator's message for a host whose line in the file cannot be read.
common::Message unreadable_key_refusal(const HostPort& hp, const std::filesystem::path& file);
// The same, rendered in the current language.
std::string changed_key_message(const HostPort& hp, const std::filesystem::path& file);
std::string unreadable_key_message(const HostPort& hp, const std::filesystem::path& file);

}  // namespace klimora::controller
