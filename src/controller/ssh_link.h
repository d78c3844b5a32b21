// The link to the processor: an SSH connection (libssh, password login only)
// with an SFTP channel of our own on it.
//
// It never offers keys or an agent, never reads the user's SSH configuration
// files, never accepts a changed host key, and never puts the password in a
// message, a log or a file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/host_port.h"
#include "controller/link_error.h"
#include "controller/sftp_client.h"
#include "controller/transport.h"

struct ssh_session_struct;

namespace klimora::controller {

// Greeting waits: the delivery wizard and the console's links wait 15 s, the
// native builder 25 s; the bulk-add wizard keeps the SSH client's own.
inline constexpr int DELIVER_GREETING_WAIT_S = 15;
inline constexpr int NATIVE_GREETING_WAIT_S = 25;

// Host key algorithms and key exchanges offered, current ones first; the
// legacy ssh-rsa and diffie-hellman-group14-sha1 keep older processors reachable.
inline constexpr const char* HOSTKEY_ALGORITHMS =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
inline constexpr const char* KEX_ALGORITHMS =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1";

struct ConnectOptions {
  // Wait for the processor's greeting (and each later blocking step), in
  // seconds; none: the SSH client's default.
  std::optional<int> greeting_wait_s;
  // Host key store; none: default_known_hosts_path().
  std::optional<std::filesystem::path> known_hosts;
  // Read time-out of the SFTP channel.
  int sftp_read_timeout_s = 60;
};

// The SSH connection. Owns the libssh session.
class SshTransport : public Transport {
 public:
  ~SshTransport() override;
  SshTransport(const SshTransport&) = delete;
  SshTransport& operator=(const SshTransport&) = delete;

  std::unique_ptr<ExecChannel> open_exec() override;
  void close() noexcept override;
  bool is_open() const noexcept override { return open_; }
  const HostPort& peer() const noexcept { return peer_; }
  std::string fingerprint() const override { return fingerprint_; }
  ssh_session_struct* session() const noexcept { return session_; }
  // False once the connection is closed: its channels are gone with it.
  const std::shared_ptr<bool>& alive() const noexcept { return alive_; }

 private:
  friend std::unique_ptr<SshTransport> open_transport(std::string_view, std::string_view, std::string_view,
                                                      const ConnectOptions&);
  SshTransport(ssh_session_struct* s, HostPort peer, std::string fingerprint)
      : session_(s), peer_(std::move(peer)), fingerprint_(std::move(fingerprint)) {}
  ssh_session_struct* session_;
  HostPort peer_;
  std::string fingerprint_;
  bool open_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// TCP connect, SSH handshake, host key check, password login.
// Raises LinkError: Auth when the login is rejected, Timeout, or Other.
std::unique_ptr<SshTransport> open_transport(std::string_view host, std::string_view user,
                                             std::string_view password, const ConnectOptions& opts = {});
// Opens the SFTP channel on a connection. Raises LinkError (Other) when the
// processor offers no SFTP.
std::unique_ptr<SftpClient> open_sftp(SshTransport& transport, int read_timeout_s = 60);

// A connection and its file channel, closed by its owner: file channel first.
class Link {
 public:
  Link(std::unique_ptr<Transport> t, std::unique_ptr<SftpClient> s)
      : transport_(std::move(t)), sftp_(std::move(s)) {}
  Link(Link&&) noexcept = default;
  Link& operator=(Link&& o) noexcept {
    if (this != &o) {
      close();
      transport_ = std::move(o.transport_);
      sftp_ = std::move(o.sftp_);
    }
    return *this;
  }
  ~Link() { close(); }

  SftpClient& sftp() { return *sftp_; }
  Transport& transport() { return *transport_; }
  // Closes the file channel, then the connection; never fails.
  void close() noexcept;

 private:
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<SftpClient> sftp_;
};

// Opens the connection and its file channel. The programs reach a processor
// through controller/processor.h, which calls this.
Link connect(std::string_view host, std::string_view user, std::string_view password,
             const ConnectOptions& opts = {});

}  // namespace klimora::controller
