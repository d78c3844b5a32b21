// The console's writes to a processor against a request to stop (Ctrl+C,
// SIGTERM, the console window closed): a stop that comes while a
// transaction runs waits until it has finished or put everything back, and
// then learns where the processor stands; once a stop came, no new
// transaction begins.
//
// It never cuts a transaction short, and a stop handler only ever marks the
// stop here (signal-safe) or, where the handler may wait, waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/message.h"
#include "controller/replace.h"

namespace klimora::webui {

// The operator's text for a write refused because the console is stopping.
inline common::Message stopping_text() { return common::Message("webui.stopping"); }
// What a stop leaves undone after a write that went through.
inline common::Message not_rebooted_text() { return common::Message("webui.not_rebooted"); }

class WriteHold {
 public:
  // Runs one transaction; `names` name its files for the state line. Fail
  // with STOPPING_TEXT, writing nothing, when a stop has already come.
  controller::ReplaceReport run(const std::function<controller::ReplaceReport()>& transaction,
                                const std::vector<std::string>& names);

  // For the stop handler: marks the stop (nothing else in a signal
  // handler); where the handler may wait (`wait`), also waits for the
  // transactions under way, so that the system, which ends the process once
  // the handler of a closed console window returns, does not end it before
  // they finish.
  void stop_requested(bool wait);
  // From the main thread after a stop: waits until no transaction runs and
  // gives the state line of each one the stop came during (none when the
  // stop came outside every write).
  std::vector<std::string> finish();

 private:
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable idle_;
  int running_ = 0;
  std::vector<std::string> held_;  // state lines of the transactions a stop waited for
};

}  // namespace klimora::webui
