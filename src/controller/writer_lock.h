// One writer per processor on this computer: a console, the native builder,
// the bulk-add and the delivery wizards each take the processor's lock
// before their backup and write, and hold it through the read-back and the
// reboot. The lock is a file under "locks" in the program folder, held
// through the system's file locks, so a program that dies (killed, crashed,
// its window closed) leaves nothing held. Its content names the holder, for
// the message the second writer shows.
//
// It never waits for another writer, never takes a lock from a living
// holder, and never blocks writes to different processors.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/message.h"

namespace klimora::controller {

inline constexpr const char* LOCK_DIR = "locks";

// Another program writes the same processor: the text is the operator's.
class WriterBusy : public std::runtime_error {
 public:
  explicit WriterBusy(common::Message message)
      : std::runtime_error(message.render(common::Lang::zh)), message_(std::move(message)) {}
  const common::Message& message() const noexcept { return message_; }

 private:
  common::Message message_;
};

class WriterLock {
 public:
  // The lock of processor `host` ("10.0.0.5" or "host:port") in the program
  // folder `app_dir`. Raises WriterBusy while another holds it, and
  // std::runtime_error when the lock file cannot be made.
  WriterLock(const std::string& app_dir, std::string_view host);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  common::FileLockHandle handle_;
};

// The lock file's name for a processor: its address and port, lower case,
// in characters every file system takes.
std::string writer_lock_name(std::string_view host);

// The operator's message when `holder` (what the lock file says: program,
// process, since when; empty when unknown) writes processor `host`.
common::Message writer_busy_message(std::string_view host, std::string_view holder);

}  // namespace klimora::controller
