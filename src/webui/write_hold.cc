#include "webui/write_hold.h"

#include "common/fail.h"

namespace klimora::webui {

controller::ReplaceReport WriteHold::run(const std::function<controller::ReplaceReport()>& transaction,
                                         const std::vector<std::string>& names) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_.load()) throw common::Fail(stopping_text());
    ++running_;
  }
  auto done = [&](const std::string* state) {
    std::lock_guard<std::mutex> g(lock_);
    // A stop that came while this one ran waits for it and reports it.
    if (state && stopping_.load()) held_.push_back(*state);
    --running_;
    idle_.notify_all();
  };
  controller::ReplaceReport report;
  try {
    report = transaction();
  } catch (...) {
    done(nullptr);
    throw;
  }
  std::string state = controller::processor_state_text(report, names);
  // The stop ends the console before the read-back and the reboot: the
  // operator learns what is left to do, on the console's terminal.
  if (report.ok) state += not_rebooted_text().render(common::program_lang());
  done(&state);
  return report;
}

void WriteHold::stop_requested(bool wait) {
  stopping_.store(true);
  if (!wait) return;
  std::unique_lock<std::mutex> g(lock_);
  idle_.wait(g, [&] { return running_ == 0; });
}

std::vector<std::string> WriteHold::finish() {
  stopping_.store(true);
  std::unique_lock<std::mutex> g(lock_);
  idle_.wait(g, [&] { return running_ == 0; });
  return held_;
}

}  // namespace klimora::webui
