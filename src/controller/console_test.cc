/*
 * Checks ssh_line, reboot, issue_reboot and parse_uptime against fakes. FakeTransport hands out
 * FakeChannels, each playing a copy of a scripted deque of Steps and logging into one shared
 * Record. FakeClock moves only when slept on or when a step's `takes` elapses, so window and dwell
 * checks are deterministic. Open and exec failures are switched on per transport to exercise the
 * error paths.
 */
#include "controller/console.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "controller/link_error.h"

namespace klimora::controller {
namespace {

// A clock that only moves when slept on or when a read "waits".
class FakeClock : public Clock {
 public:
  double now() override { return t; }
  void sleep(double s) override {
    slept.push_back(s);
    t += s;
  }
  // Wall time is a fixed offset from the fake time, so it also moves only when the fake clock
  // does.
  double epoch() override { return 1.7e9 + t; }
  double t = 100.0;
  std::vector<double> slept;
};

// One scripted read: bytes, or a time-out, or a failure; `takes` seconds pass.
struct Step {
  std::string bytes;
  // Data returns the bytes and End returns empty (end of output). Timeout and Fail raise LinkError
  // of different kinds, covering both failure paths.
  enum { Data, End, Timeout, Fail } kind = Data;
  double takes = 0.1;
};

// Records what the code under test did to a channel. It lives on the transport, so it is still
// readable after the channel is destroyed.
struct Record {
  std::string command;
  // -1 means set_read_timeout was never called.
  int timeout_ms = -1;
  std::vector<size_t> read_sizes;
  bool closed = false;
};

class FakeChannel : public ExecChannel {
 public:
  FakeChannel(Record& r, std::deque<Step> steps, FakeClock& clock, bool exec_fails)
      : r_(r), steps_(std::move(steps)), clock_(clock), exec_fails_(exec_fails) {}
  void set_read_timeout(int ms) override { r_.timeout_ms = ms; }
  void exec(std::string_view c) override {
    if (exec_fails_) throw LinkError(LinkErrorKind::Other, "exec refused");
    r_.command = std::string(c);
  }
  std::string read(size_t n) override {
    r_.read_sizes.push_back(n);
    // Once the script runs out, read returns empty, like End.
    if (steps_.empty()) return {};
    Step s = steps_.front();
    steps_.pop_front();
    // Time passes before the outcome, so a time-out also uses up its `takes` seconds.
    clock_.t += s.takes;
    switch (s.kind) {
      case Step::Data: return s.bytes;
      case Step::End: return {};
      case Step::Timeout: throw LinkError(LinkErrorKind::Timeout, "time-out");
      case Step::Fail: throw LinkError(LinkErrorKind::Other, "gone");
    }
    return {};
  }
  void close() noexcept override { r_.closed = true; }

 private:
  Record& r_;
  std::deque<Step> steps_;
  FakeClock& clock_;
  bool exec_fails_;
};

class FakeTransport : public Transport {
 public:
  std::unique_ptr<ExecChannel> open_exec() override {
    if (open_fails) throw LinkError(LinkErrorKind::Other, "no channel");
    // Each channel plays its own copy of the steps but writes into the one shared Record.
    return std::make_unique<FakeChannel>(rec, steps, clock, exec_fails);
  }
  void close() noexcept override { closed = true; }
  bool is_open() const noexcept override { return !closed; }
  FakeClock clock;
  Record rec;
  std::deque<Step> steps;
  bool open_fails = false, exec_fails = false, closed = false;
};

TEST(SshLine, CollectsDecodesAndStops) {
  struct Case {
    const char* name;
    std::deque<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"crlf to lf",
       {{"The system has been running for 3 days, 04:17:00.00\r\n"}, {"", Step::End}},
       "The system has been running for 3 days, 04:17:00.00\n"},
      {"chunks joined", {{"ab"}, {"c\r"}, {"\nd"}, {"", Step::End}}, "abc\nd"},
      {"latin-1", {{"caf\xe9\xff"}, {"", Step::End}}, "caf\xc3\xa9\xc3\xbf"},
      {"no output, time-out", {{"", Step::Timeout, 12.0}}, ""},
      {"output then time-out", {{"part"}, {"", Step::Timeout, 12.0}}, "part"},
      {"output then failure", {{"part"}, {"", Step::Fail}}, "part"},
      {"wait elapsed stops reading", {{"a", Step::Data, 5.0}, {"b", Step::Data, 5.0}, {"c"}}, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    t.steps = c.steps;
    EXPECT_EQ(ssh_line(t, "UPTIME", 8, t.clock), c.want);
    EXPECT_EQ(t.rec.command, "UPTIME\n");
    // 12000 = (8 + 4) * 1000.
    EXPECT_EQ(t.rec.timeout_ms, 12000);
    EXPECT_EQ(t.rec.read_sizes.at(0), 65535u);
    EXPECT_TRUE(t.rec.closed);
    // ssh_line closes only its channel, never the transport.
    EXPECT_FALSE(t.closed);
  }
}

TEST(SshLine, NeverRaises) {
  FakeTransport a;
  a.open_fails = true;
  EXPECT_EQ(ssh_line(a, "UPTIME", 8, a.clock), "");
  FakeTransport b;
  b.exec_fails = true;
  b.steps = {{"x"}};
  EXPECT_EQ(ssh_line(b, "UPTIME", 8, b.clock), "");
  // The channel is closed even though exec failed before any read.
  EXPECT_TRUE(b.rec.closed);
}

TEST(Reboot, SendsUpperCaseDwellsReadsAndCloses) {
  FakeTransport t;
  t.steps = {{"Rebooting system. Please wait...\r\n"}};
  EXPECT_EQ(reboot(t, REBOOT_DWELL_S, t.clock), "Rebooting system. Please wait...\n");
  EXPECT_EQ(t.rec.command, "REBOOT");
  EXPECT_EQ(t.rec.timeout_ms, 8000);
  // The dwell is slept exactly once, with the value passed in.
  EXPECT_EQ(t.clock.slept, std::vector<double>{2.5});
  EXPECT_EQ(t.rec.read_sizes, std::vector<size_t>{4096});
  EXPECT_TRUE(t.rec.closed);
  EXPECT_FALSE(t.closed);
}

TEST(Reboot, FailedReadStillCountsAsSent) {
  FakeTransport t;
  t.steps = {{"", Step::Timeout}};
  EXPECT_EQ(reboot(t, 2.5, t.clock), "");
  EXPECT_TRUE(t.rec.closed);
}

TEST(Reboot, OpenOrSendFailureRaisesAndClosesChannel) {
  FakeTransport a;
  a.open_fails = true;
  EXPECT_THROW(reboot(a, 2.5, a.clock), LinkError);
  FakeTransport b;
  b.exec_fails = true;
  EXPECT_THROW(reboot(b, 2.5, b.clock), LinkError);
  EXPECT_TRUE(b.rec.closed);
  // No sleep happens because the dwell comes only after a successful send.
  EXPECT_TRUE(b.clock.slept.empty());
}

// All three outcomes (success, failed open, failed exec) must leave the transport closed.
TEST(IssueReboot, ReportsAndAlwaysClosesTheLink) {
  FakeTransport ok;
  EXPECT_TRUE(issue_reboot(ok, ok.clock));
  EXPECT_TRUE(ok.closed);
  FakeTransport bad;
  bad.open_fails = true;
  EXPECT_FALSE(issue_reboot(bad, bad.clock));
  EXPECT_TRUE(bad.closed);
  FakeTransport bad_exec;
  bad_exec.exec_fails = true;
  EXPECT_FALSE(issue_reboot(bad_exec, bad_exec.clock));
  EXPECT_TRUE(bad_exec.closed);
}

TEST(Uptime, IsTheFirstTimeOfDay) {
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"Uptime: 0 days, 00:01:35.42", 95},
      {"up 3 days 12:00:01", 43201},
      {"1:2:3,", 3723},
      {"no time here", 0},
      {"12:34 and 1:a:3 then 00:00:07", 7},
      {"", 0},
  };
  // In the fifth case "12:34" has one colon and "1:a:3" a letter, so 00:00:07 gives 7; days never
  // add to the result.
  for (const auto& c : cases) EXPECT_EQ(parse_uptime(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace klimora::controller
