#include "webui/write_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/fail.h"

namespace klimora::webui {
namespace {

using controller::FileState;

const std::vector<std::string> NAMES = {"ClimateSystem.cfg", "Devices.cfg"};

controller::ReplaceReport report(bool ok, std::vector<FileState> states) {
  controller::ReplaceReport r;
  r.ok = ok;
  r.states = std::move(states);
  if (!ok) r.failed = 1;
  return r;
}

// A stop that comes during a transaction: the stop waits for its end, then
// says where the processor stands in the transaction's own words.
TEST(WriteHold, AStopDuringAWriteWaitsForItsEnd) {
  struct Case {
    const char* what;
    controller::ReplaceReport outcome;
    std::string line;
  } cases[] = {
      {"finished", report(true, {FileState::Replaced, FileState::Replaced}),
       std::string("处理器上已全部是这次写入的新配置，没有留下临时文件。") + not_rebooted_text().text()},
      {"put back", report(false, {FileState::PutBack, FileState::Untouched}), "处理器上的配置和写入前一样，没有留下临时文件。"},
      {"a mix", report(false, {FileState::NotPutBack, FileState::Untouched}),
       "处理器上新旧文件混在一起（没能改回（请重新连接后再写一次，或联系供应商）：ClimateSystem.cfg。没有动过：Devices.cfg。），没有留下临时文件。"},
  };
  for (const auto& c : cases) {
    WriteHold hold;
    std::promise<void> began, release;
    std::atomic<bool> ended{false};
    std::thread writer([&] {
      hold.run(
          [&] {
            began.set_value();
            release.get_future().wait();
            ended = true;
            return c.outcome;
          },
          NAMES);
    });
    began.get_future().wait();
    hold.stop_requested(false);  // the signal, marked while the write runs
    // As the handler of a closed console window does on Windows: it may not
    // return before the write has ended, or the system ends the process.
    auto handler = std::async(std::launch::async, [&] {
      hold.stop_requested(true);
      EXPECT_TRUE(ended.load()) << c.what << ": the handler returned during the write";
    });
    auto finished = std::async(std::launch::async, [&] {
      std::vector<std::string> lines = hold.finish();
      EXPECT_TRUE(ended.load()) << c.what << ": the stop did not wait for the write";
      return lines;
    });
    release.set_value();
    handler.get();
    const std::vector<std::string> lines = finished.get();
    writer.join();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0], c.line) << c.what;
  }
}

TEST(WriteHold, NoWriteBeginsOnceAStopCame) {
  WriteHold hold;
  bool ran = false;
  hold.run([&] { return report(true, {FileState::Replaced}); }, NAMES);  // before the stop: not reported
  hold.stop_requested(false);  // as a signal handler does: marks the stop only
  try {
    hold.run([&] {
      ran = true;
      return report(true, {});
    }, NAMES);
    ADD_FAILURE() << "a write began after the stop";
  } catch (const common::Fail& e) {
    EXPECT_EQ(e.what(), stopping_text().render(common::Lang::zh));
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(hold.finish().empty());  // the stop came outside every write
}

TEST(WriteHold, AFailingTransactionDoesNotKeepTheStopWaiting) {
  WriteHold hold;
  EXPECT_THROW(hold.run([]() -> controller::ReplaceReport { throw std::runtime_error("lost"); }, NAMES),
               std::runtime_error);
  hold.stop_requested(true);  // nothing under way: returns at once
  EXPECT_TRUE(hold.finish().empty());
}

}  // namespace
}  // namespace klimora::webui
