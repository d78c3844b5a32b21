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

namespace klimora::webui {

class Session;

struct ConsoleSettings {
  common::ProgramDirs dirs;
  std::filesystem::path known_hosts;  // the host key store
  // Apply's waits before each read-back check.
  double readback_first_s = 8.0;
  double readback_second_s = 5.0;
  // A boot that has not refreshed the snapshot by then did not take the files.
  double stale_after_s = 240.0;
};

// Greeting waits of the console's links.
inline constexpr int CONNECT_WAIT_S = 15;  // the session's link
inline constexpr int REBOOT_WAIT_S = 15;   // the reboot's own link

class Console {
 public:
  Console(ConsoleSettings settings, controller::LinkFactory& links, controller::Clock& clock)
      : settings(std::move(settings)), links(links), clock(clock) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  const ConsoleSettings settings;
  controller::LinkFactory& links;
  controller::Clock& clock;

  // The session slot. Its lock guards only the filling and emptying.
  std::shared_ptr<Session> current_session() const;
  // The session when there is one with documents; else Fail
  // "还没有连接 CH，请先在上面填 IP 和口令".
  std::shared_ptr<Session> need_session() const;
  void publish_session(std::shared_ptr<Session> s);
  // Empties the slot and closes the session's link once no apply uses it.
  void drop_session();
  // Fills the slot with `s` unless `expected` was replaced or dropped
  // meanwhile; returns whether it did.
  bool publish_if(const std::shared_ptr<Session>& expected, std::shared_ptr<Session> s);

 private:
  mutable std::mutex slot_lock_;
  std::shared_ptr<Session> slot_;
};

}  // namespace klimora::webui
