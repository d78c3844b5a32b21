// The processor as every front end reaches it: open a link with the host,
// user and password, read its files, replace a set of files through the one
// replace transaction, send the reboot, run one console command. Links come
// from a LinkFactory: over SSH in the programs, from the shared stand-in in
// tests (controller/stand_in.h).
//
// The password lives only inside a Processor and is wiped when it goes; it
// never reaches a message, a log or a file. Nothing here writes a processor
// file outside replace().
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/console.h"
#include "controller/journal.h"
#include "controller/replace.h"
#include "controller/sftp_client.h"
#include "controller/ssh_link.h"
#include "controller/transport.h"

namespace klimora::controller {

// How links to a processor are opened.
class LinkFactory {
 public:
  virtual ~LinkFactory() = default;
  // TCP, handshake, host key check and password login; `wait_s` is the
  // greeting wait (none: the SSH client's default). Raises LinkError by kind.
  virtual std::unique_ptr<Transport> open_transport(const std::string& host, const std::string& user,
                                                    const std::string& password, std::optional<int> wait_s) = 0;
  // The file channel on an open connection; raises LinkError when there is none.
  virtual std::unique_ptr<SftpClient> open_files(Transport& transport) = 0;

  // Both steps: a link its caller owns.
  Link open(const std::string& host, const std::string& user, const std::string& password,
            std::optional<int> wait_s);
};

// The real processors, over SSH, with the given host key store.
class SshLinkFactory : public LinkFactory {
 public:
  explicit SshLinkFactory(std::filesystem::path known_hosts) : known_hosts_(std::move(known_hosts)) {}
  std::unique_ptr<Transport> open_transport(const std::string& host, const std::string& user,
                                            const std::string& password, std::optional<int> wait_s) override;
  std::unique_ptr<SftpClient> open_files(Transport& transport) override;

 private:
  std::filesystem::path known_hosts_;
};

// One processor over one link at a time, with the password to open another
// for putting files back. Its waits (the reboot's dwell, a console
// command's answer) go by the clock it is given, so a test never sleeps.
class Processor {
 public:
  // `greeting_wait_s`: the greeting wait of every link it opens; `program`:
  // the writer the write journal names.
  Processor(LinkFactory& links, std::optional<int> greeting_wait_s, std::string program = "klimora",
            Clock& clock = system_clock());
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Remembers where and as whom to log in; opens nothing.
  void login(std::string_view host, std::string_view user, std::string_view password);
  // Opens a link with the remembered login (closing one still open).
  // Raises LinkError by kind.
  void open();
  void open(std::string_view host, std::string_view user, std::string_view password) {
    login(host, user, password);
    open();
  }
  // open() in its two steps, for a caller that tells their failures apart:
  // the connection (closing a link still open; LinkError by kind), whose
  // host key can be shown before anything is read, and then its file channel
  // (raises when there is none; the connection stays until close()).
  Transport& connect();
  void open_files();
  bool is_open() const noexcept { return link_.has_value(); }
  const std::string& host() const noexcept { return host_; }

  // The whole file, its bytes as stored.
  std::string read_file(std::string_view path);
  // The whole files in order, their round trips overlapped: `deliver(i, bytes)`
  // for each as soon as it is read; a failure for file i is raised after
  // files 0..i-1 were delivered.
  void read_files(const std::vector<std::string>& paths,
                  const std::function<void(size_t, std::string&&)>& deliver);
  // The file channel and the connection of the open link, for reads and
  // console exchanges the caller shapes itself.
  SftpClient& files();
  Transport& transport();

  // The one replace transaction over the open link, with its journal on the
  // processor; the put-back uses a fresh link when this one died. Never
  // raises for the processor or the link. A write that succeeded is ended
  // with end_write() once it has been read back.
  ReplaceReport replace(const std::vector<Replacement>& files, const AfterStep& after = {});
  // The same transaction for files the journal of the write under way
  // already covers (written once more): no journal of its own.
  ReplaceReport replace_again(const std::vector<Replacement>& files);
  // Removes the journal of a write that succeeded; raises when it cannot.
  void end_write();
  // Settles a journal a dead writer left behind (controller/journal.h); the
  // first thing every front end does on a new link.
  Settlement settle(JournalChoice choice = JournalChoice::Auto);
  // The reboot exchange over the open link; raises LinkError when the
  // command cannot be sent. The link stays open.
  std::string reboot();
  // The reboot exchange over a link of its own with the same login, closed
  // afterwards, for a caller whose link is gone; every failure is false.
  bool issue_reboot() noexcept;
  // One console command over the open link and its output; "" on any failure.
  std::string command(std::string_view command, double wait = SSH_LINE_WAIT_S);
  // A second link of the caller's own with the same login (and the given
  // greeting wait; none: the SSH client's default). It touches neither the
  // open link nor the login, so it may run beside a user of the open link.
  Link open_another();
  Link open_another(std::optional<int> greeting_wait_s);

  // Closes the link (file channel first); never fails.
  void close() noexcept;

 private:
  LinkFactory& links_;
  std::optional<int> wait_s_;
  std::string program_;
  Clock& clock_;
  std::string host_, user_, password_;
  std::optional<Link> link_;
  // The connection connect() opened, until open_files() makes it a link.
  std::unique_ptr<Transport> connecting_;
};

}  // namespace klimora::controller
