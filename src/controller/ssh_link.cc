/*
 * Builds the link to a processor on libssh: open_transport sets a session up with fixed options,
 * connects, checks the host key against the program's own store, and logs in by password;
 * open_sftp then opens the sftp subsystem on that session, and Link owns both. Channels are
 * wrapped as ChannelStream (a ByteStream for SftpClient) or SshExecChannel (console commands), and
 * each holds the transport's shared alive flag. SshTransport::close sets that flag false before
 * disconnecting, so channel wrappers that outlive the connection stop touching libssh memory the
 * disconnect already freed.
 */
#include "controller/ssh_link.h"

#include <libssh/libssh.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/secrets.h"
#include "controller/known_hosts.h"

namespace klimora::controller {
namespace {

class SystemClock : public Clock {
 public:
  double now() override {
    // Monotonic seconds for measuring waits; epoch below gives wall-clock seconds since 1970.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    // A zero or negative wait returns at once.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  double epoch() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

// A statically linked libssh (the Windows build) does not start itself: its
// cryptography and threading come up here, once, before the first session.
void init_libssh() {
  static std::once_flag once;
  // If ssh_init fails the exception leaves the once_flag unset, so the next connection tries
  // again.
  std::call_once(once, [] {
    if (ssh_init() != SSH_OK) throw LinkError(LinkErrorKind::Other, "the SSH library could not start");
  });
}

// Reads channel output; 0 from libssh means end of output or time-out.
size_t channel_read(ssh_channel ch, char* buf, size_t n, int timeout_ms, std::string_view what) {
  int rc = ssh_channel_read_timeout(ch, buf, static_cast<uint32_t>(n), 0, timeout_ms);
  if (rc > 0) return static_cast<size_t>(rc);
  // A zero or SSH_AGAIN result only counts as end of output when libssh reports the channel ended
  // or closed; otherwise the wait ran out.
  if (rc == 0 || rc == SSH_AGAIN) {
    if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) return 0;
    throw LinkError(LinkErrorKind::Timeout, std::string(what) + ": no answer in time");
  }
  throw LinkError(LinkErrorKind::Other, std::string(what) + ": the channel failed");
}

// A channel is the session's: once the session is disconnected libssh has
// freed it already, and only our pointer is dropped.
void release_channel(ssh_channel& ch, const std::shared_ptr<bool>& alive) noexcept {
  if (!ch) return;
  // After the session is gone only the pointer is dropped, so a later call finds it null and
  // returns.
  if (!*alive) {
    ch = nullptr;
    return;
  }
  // Closed before being freed; the pointer is nulled afterwards so a second release does nothing.
  if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
  ssh_channel_free(ch);
  ch = nullptr;
}

// The SFTP subsystem channel as a byte stream.
class ChannelStream : public ByteStream {
 public:
  ChannelStream(ssh_channel ch, int timeout_ms, std::shared_ptr<bool> alive)
      : ch_(ch), timeout_ms_(timeout_ms), alive_(std::move(alive)) {}
  ~ChannelStream() override { close(); }
  void write(std::string_view bytes) override {
    if (!ch_ || !*alive_) throw LinkError(LinkErrorKind::Other, "SFTP channel closed");
    size_t pos = 0;
    // ssh_channel_write may take fewer bytes than offered, so the rest is written until all are
    // sent.
    while (pos < bytes.size()) {
      int n = ssh_channel_write(ch_, bytes.data() + pos, static_cast<uint32_t>(bytes.size() - pos));
      if (n == SSH_ERROR || n < 0) throw LinkError(LinkErrorKind::Other, "SFTP channel: write failed");
      pos += static_cast<size_t>(n);
    }
  }
  size_t read_some(char* buf, size_t n) override {
    if (!ch_ || !*alive_) throw LinkError(LinkErrorKind::Other, "SFTP channel closed");
    size_t got = channel_read(ch_, buf, n, timeout_ms_, "SFTP channel");
    // A ByteStream read must deliver bytes, so end of output becomes a link error here and never a
    // zero the caller must check.
    if (got == 0) throw LinkError(LinkErrorKind::Other, "SFTP channel: the processor closed it");
    return got;
  }
  void close() noexcept override { release_channel(ch_, alive_); }

 private:
  ssh_channel ch_;
  int timeout_ms_;
  std::shared_ptr<bool> alive_;
};

class SshExecChannel : public ExecChannel {
 public:
  SshExecChannel(ssh_channel ch, std::shared_ptr<bool> alive) : ch_(ch), alive_(std::move(alive)) {}
  ~SshExecChannel() override { close(); }
  // The default of -1 is passed to libssh unchanged until this is called.
  void set_read_timeout(int ms) override { timeout_ms_ = ms; }
  void exec(std::string_view command) override {
    // A copy gives libssh the NUL-terminated command it needs.
    std::string c(command);
    if (!ch_ || !*alive_ || ssh_channel_request_exec(ch_, c.c_str()) != SSH_OK) {
      throw LinkError(LinkErrorKind::Other, "console command could not be sent");
    }
  }
  std::string read(size_t n) override {
    if (!ch_ || !*alive_) throw LinkError(LinkErrorKind::Other, "console channel closed");
    std::string buf(n, '\0');
    // The buffer is trimmed to what arrived; an empty result means the command's output has ended.
    buf.resize(channel_read(ch_, buf.data(), n, timeout_ms_, "console"));
    return buf;
  }
  void close() noexcept override { release_channel(ch_, alive_); }

 private:
  ssh_channel ch_;
  std::shared_ptr<bool> alive_;
  int timeout_ms_ = -1;
};

bool looks_like_timeout(const std::string& text) {
  // "imeout" matches both "Timeout" and "timeout".
  return text.find("imeout") != std::string::npos || text.find("timed out") != std::string::npos;
}

// The recorded key's algorithms go first, so a processor that offers several
// keys shows the one we know.
std::string hostkey_preference(const std::optional<HostKey>& known) {
  std::vector<std::string> first;
  if (known) {
    if (known->type == "ssh-rsa") {
      first = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    } else {
      // A recorded type absent from HOSTKEY_ALGORITHMS is still offered, ahead of the rest.
      first = {known->type};
    }
  }
  std::string out;
  for (const auto& a : first) out += (out.empty() ? "" : ",") + a;
  std::istringstream all(HOSTKEY_ALGORITHMS);
  std::string a;
  while (std::getline(all, a, ',')) {
    bool dup = false;
    // Skips names already placed first, so none appears twice.
    for (const auto& f : first) dup = dup || f == a;
    if (!dup) out += (out.empty() ? "" : ",") + a;
  }
  return out;
}

// "SHA256:" and the unpadded base64 of the key's hash; "" when it cannot be made.
std::string sha256_fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0 || !hash) return {};
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  // The raw hash is freed once the text is made, whether or not that succeeded.
  ssh_clean_pubkey_hash(&hash);
  if (!text) return {};
  std::string out = text;
  ssh_string_free_char(text);
  return out;
}

struct SessionGuard {
  ssh_session s;
  // Disconnects and frees the session on any early throw from open_transport, unless release
  // handed it on.
  ~SessionGuard() {
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
  }
  ssh_session release() {
    ssh_session r = s;
    s = nullptr;
    return r;
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock c;
  return c;
}

SshTransport::~SshTransport() {
  // ssh_free only after close has disconnected; the channels' alive flag is already false then.
  close();
  ssh_free(session_);
}

void SshTransport::close() noexcept {
  if (open_) {
    // open_ makes close run once, so calling it from the destructor after an explicit close is
    // harmless.
    open_ = false;
    *alive_ = false;
    ssh_disconnect(session_);
  }
}

std::unique_ptr<ExecChannel> SshTransport::open_exec() {
  if (!open_) throw LinkError(LinkErrorKind::Other, "the link is closed");
  ssh_channel ch = ssh_channel_new(session_);
  if (!ch) throw LinkError(LinkErrorKind::Other, "console channel could not be opened");
  if (ssh_channel_open_session(ch) != SSH_OK) {
    // The channel is freed here because no wrapper owns it yet.
    ssh_channel_free(ch);
    throw LinkError(LinkErrorKind::Other, std::string("console channel could not be opened: ") + ssh_get_error(session_));
  }
  return std::make_unique<SshExecChannel>(ch, alive_);
}

std::unique_ptr<SshTransport> open_transport(std::string_view host_text, std::string_view user,
                                             std::string_view password, const ConnectOptions& opts) {
  init_libssh();
  HostPort hp = parse_host_port(host_text);
  // The host key store comes from the options or the default path, never from the SSH library's
  // own known_hosts handling.
  std::filesystem::path store_path = opts.known_hosts ? *opts.known_hosts : default_known_hosts_path();
  KnownHosts store(store_path);
  std::string host_id = known_host_id(hp);
  std::optional<HostKey> known = store.find(host_id);

  // From here any throw disconnects and frees the session through the guard.
  SessionGuard g{ssh_new()};
  if (!g.s) throw LinkError(LinkErrorKind::Other, "SSH session could not be created");
  ssh_session s = g.s;
  std::string u(user);
  unsigned int port = hp.port;
  int no = 0;
  int verbosity = SSH_LOG_NOLOG;
  std::string hostkeys = hostkey_preference(known);
  // Set before the other options so no configuration file is read at all.
  bool process_config = false;
  // Nothing outside this program may steer the link: no ssh_config (a
  // ProxyCommand there would run a command), no known_hosts of the user.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, hp.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, u.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, KEX_ALGORITHMS) != SSH_OK) {
    // The SSH library refuses a host or user name it cannot use: the
    // operator's to correct.
    throw LinkError(LinkErrorKind::Other, common::Message("controller.ssh_refuses_host_or_user"));
  }
  if (opts.greeting_wait_s) {
    // Without the option the library's own time-out applies.
    long t = *opts.greeting_wait_s;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &t);
  }

  auto started = std::chrono::steady_clock::now();
  int rc = ssh_connect(s);
  if (rc != SSH_OK) {
    std::string err = ssh_get_error(s);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // 10 s is assumed when no wait was set; it only serves to classify the failure.
    double limit = opts.greeting_wait_s ? *opts.greeting_wait_s : 10.0;
    // A failure within 0.2 s of the limit counts as a timeout: with a 15 s wait, failing after
    // 14.9 s reports Timeout even if the library's message does not say so.
    if (rc == SSH_AGAIN || looks_like_timeout(err) || took >= limit - 0.2) {
      throw LinkError(LinkErrorKind::Timeout,
                      common::Message("controller.connect_timed_out", {{"host", host_port_text(hp)}, {"error", err}}));
    }
    throw LinkError(LinkErrorKind::Other, err.empty() ? "SSH connection failed" : err);
  }

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) {
    throw LinkError(LinkErrorKind::Other, "the processor showed no host key");
  }
  HostKey seen;
  seen.type = ssh_key_type_to_char(ssh_key_type(key));
  char* b64 = nullptr;
  int erc = ssh_pki_export_pubkey_base64(key, &b64);
  // The fingerprint and the base64 export both need the key, so both are taken before it is freed.
  std::string fingerprint = sha256_fingerprint(key);
  ssh_key_free(key);
  if (erc != SSH_OK || !b64) throw LinkError(LinkErrorKind::Other, "the processor's host key is unreadable");
  seen.base64 = b64;
  ssh_string_free_char(b64);
  HostKeyVerdict verdict;
  try {
    // The store's own exceptions become LinkError, so callers deal with one error type.
    verdict = store.check(host_id, seen);
  } catch (const KeyNotRecorded& e) {
    throw LinkError(LinkErrorKind::Other, e.message());
  } catch (const std::runtime_error& e) {
    throw LinkError(LinkErrorKind::Other, e.what());
  }
  if (verdict == HostKeyVerdict::Changed) {
    throw LinkError(LinkErrorKind::HostKeyChanged, changed_key_refusal(hp, store.file()));
  }
  if (verdict == HostKeyVerdict::Unreadable) {
    throw LinkError(LinkErrorKind::Other, unreadable_key_refusal(hp, store.file()));
  }

  // Password login only: no keys, no agent, no other method is ever tried.
  std::string pw(password);
  // The password copy gives libssh a NUL-terminated string and is wiped right after the call,
  // whatever the result.
  int arc = ssh_userauth_password(s, nullptr, pw.c_str());
  common::wipe(pw);
  // A partial success means the server wants more methods, which are never tried, so it is a
  // rejection.
  if (arc == SSH_AUTH_DENIED || arc == SSH_AUTH_PARTIAL) {
    throw LinkError(LinkErrorKind::Auth, common::Message("controller.login_rejected"));
  }
  if (arc != SSH_AUTH_SUCCESS) {
    std::string err = ssh_get_error(s);
    if (arc == SSH_AUTH_AGAIN || looks_like_timeout(err)) {
      throw LinkError(LinkErrorKind::Timeout, common::Message("controller.login_timed_out", {{"host", host_port_text(hp)}}));
    }
    throw LinkError(LinkErrorKind::Other, "SSH login failed: " + err);
  }
  // release hands the session to SshTransport so the guard no longer disconnects it.
  return std::unique_ptr<SshTransport>(new SshTransport(g.release(), hp, std::move(fingerprint)));
}

std::unique_ptr<SftpClient> open_sftp(SshTransport& t, int read_timeout_s) {
  if (!t.is_open()) throw LinkError(LinkErrorKind::Other, "the link is closed");
  ssh_session s = t.session();
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) throw LinkError(LinkErrorKind::Other, "SFTP channel could not be created");
  if (ssh_channel_open_session(ch) != SSH_OK) {
    std::string err = ssh_get_error(s);
    ssh_channel_free(ch);
    throw LinkError(LinkErrorKind::Other, "SFTP channel could not be opened: " + err);
  }
  if (ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
    // The channel is already open, so it is closed and freed, not only freed.
    release_channel(ch, t.alive());
    throw LinkError(LinkErrorKind::Other, "the processor offers no SFTP");
  }
  // The read time-out is given in seconds and libssh takes milliseconds: 60 s becomes 60000.
  return std::make_unique<SftpClient>(std::make_unique<ChannelStream>(ch, read_timeout_s * 1000, t.alive()));
}

void Link::close() noexcept {
  // The file channel is closed before the connection under it; either member may be empty after a
  // move.
  if (sftp_) sftp_->close_session();
  if (transport_) transport_->close();
}

Link connect(std::string_view host, std::string_view user, std::string_view password, const ConnectOptions& opts) {
  // If open_sftp throws, t's destructor closes and frees the session.
  auto t = open_transport(host, user, password, opts);
  auto s = open_sftp(*t, opts.sftp_read_timeout_s);
  return Link(std::move(t), std::move(s));
}

}  // namespace klimora::controller
