// The console as its main owns it: the settings taken from the command line,
// the way it reaches a processor, its clock, and the one session slot. Every
// operation gets it; nothing in the operations reads the environment, sleeps
// on the real clock or dials a processor by itself, so a test can stand a
// local file tree and a scripted console in for the processor.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/app_dir.h"
#include "controller/sftp_client.h"
#include "controller/processor.h"
#include "controller/ssh_link.h"
#include "controller/transport.h"
#include "json/value.h"
#include "webui/session.h"
#include "webui/write_hold.h"

namespace klimora::webui {


struct ConsoleSettings {
  common::ProgramDirs dirs;
  std::filesystem::path known_hosts;  // the host key store
  // Apply's waits before each read-back check.
  double readback_first_s = 8.0;
  double readback_second_s = 5.0;
  // A boot that has not refreshed the snapshot by then did not take the files.
  double stale_after_s = 240.0;
};

// The BACnet check under way, if any: how far it got, and the operator's
// stop. One check runs at a time.
struct BacnetRun {
  std::mutex lock;  // guards running, read and total
  bool running = false;
  int64_t read = 0, total = 0;
  std::atomic<bool> stop{false};
};

// The greeting wait of the session's links: its own, the put-back's, the
// reboot's and the sheet's.
inline constexpr int CONNECT_WAIT_S = 15;

class Console {
 public:
  Console(ConsoleSettings settings, controller::LinkFactory& links, controller::Clock& clock)
      : settings(std::move(settings)), links(links), clock(clock) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  const ConsoleSettings settings;
  controller::LinkFactory& links;
  controller::Clock& clock;
  // Every transaction of apply and restore runs through it, so a stop
  // waits for the one under way.
  WriteHold writes;
  BacnetRun bacnet;

  // The session slot. Its lock guards only the filling and emptying. The
  // operations reach it only through the page's token (below).
  std::shared_ptr<Session> current_session() const;

  // A page works on the session it connected, and only on that one: each
  // call sends back the token of its connect as the member "session".
  // page_session: the slot's session when the request carries its token;
  // none when the request carries no token; Fail when it carries a token
  // that is no longer the slot's (page_replaced: another page connected
  // meanwhile; page_dropped: the slot is empty), so a page never acts on a
  // processor it did not connect.
  std::shared_ptr<Session> page_session(const json::Value& req) const;
  // The page's session when it has documents; else Fail
  // "还没有连接 CH，请先在上面填 IP 和口令" (or the refusal above).
  std::shared_ptr<Session> need_session(const json::Value& req) const;
  // The same, refusing a session on a local copy: what reads or writes the
  // processor itself needs a connected one.
  std::shared_ptr<Session> need_live_session(const json::Value& req) const;
  // Empties the slot and closes the session's link once no apply uses it.
  void drop_session();
  // The same, only when the slot still holds `expected`.
  void drop_session_if(const std::shared_ptr<Session>& expected);
  // The reboot the last dropped session had requested, if any: a connect to
  // that processor takes it over, as it takes over the slot's own.
  std::optional<RebootNotes> dropped_reboot() const;
  // Fills the slot with `s` unless `expected` was replaced or dropped
  // meanwhile; returns whether it did.
  bool publish_if(const std::shared_ptr<Session>& expected, std::shared_ptr<Session> s);

 private:
  mutable std::mutex slot_lock_;
  std::shared_ptr<Session> slot_;
  std::optional<RebootNotes> dropped_reboot_;
};

}  // namespace klimora::webui
