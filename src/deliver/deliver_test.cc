#include "deliver/deliver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>

#include "climate_bulk_add/engine_fixtures.h"
#include "common/text.h"
#include "controller/paths.h"
#include "deliver/interrupt.h"
#include "json/json.h"

namespace klimora::deliver {
namespace {

namespace fs = std::filesystem;
using climate_bulk_add::Documents;
const std::string PASSWORD = "pw-Never-Shown-7";

// The processor as files in memory.
class FakeHost : public DeliverHost {
 public:
  explicit FakeHost(const Documents& d) {
    files[controller::CLIMATE] = json::dumps_like_ch(d.climate);
    files[controller::DEVICES] = json::dumps_like_ch(d.devices);
    files[controller::LOCATIONS] = json::dumps_like_ch(d.locations);
  }
  void connect(const std::string&, const std::string&, const std::string& p) override { EXPECT_EQ(p, PASSWORD); }
  std::string read_file(std::string_view path) override { return files.at(std::string(path)); }
  std::optional<json::Value> read_schedule_template() override { return std::nullopt; }
  climate_bulk_add::WriteOutcome write(const std::vector<controller::Replacement>& fs, const std::vector<int64_t>&,
                                       const std::optional<json::Value>&) override {
    if (interrupt_while_writing) std::raise(SIGINT);  // Ctrl-C in the middle of the transaction
    for (const auto& f : fs) files[f.path] = f.bytes;
    ++writes;
    climate_bulk_add::WriteOutcome w;
    w.report.states.assign(fs.size(), controller::FileState::Replaced);
    return w;
  }
  void close() noexcept override {}
  void reboot() override { ++reboots; }

  std::map<std::string, std::string> files;
  int writes = 0, reboots = 0;
  bool interrupt_while_writing = false;
};

class FakeTerminal : public climate_bulk_add::Terminal {
 public:
  explicit FakeTerminal(std::deque<std::string> l) : lines(std::move(l)) {}
  bool is_terminal() override { return true; }
  std::optional<std::string> read_line() override {
    if (lines.empty()) return std::nullopt;
    std::string l = lines.front();
    lines.pop_front();
    return l;
  }
  bool set_echo(bool) override { return true; }
  std::deque<std::string> lines;
};

class FixedClock : public climate_bulk_add::Clock {
 public:
  std::string local_stamp() override { return "20260101-120000"; }
};

struct Bench {
  explicit Bench(const Documents& docs) : host(docs) {
    app = fs::temp_directory_path() / ("klimora-deliver-test-" + std::to_string(::getpid()));
    fs::create_directories(app);
  }
  ~Bench() { fs::remove_all(app); }
  int run(const DeliverOptions& o, std::deque<std::string> typed) {
    FakeTerminal term(std::move(typed));
    const char* bin = std::getenv("KLIMORA_BIN_DIR");
    DeliverEnv env{app.string(), bin ? bin : "build/bin", out, out, clock};
    return run_deliver(o, host, term, env);
  }
  FakeHost host;
  fs::path app;
  std::ostringstream out;
  FixedClock clock;
};

DeliverOptions login() {
  DeliverOptions o;
  o.host = "10.0.0.5";
  o.user = "admin";
  o.password = PASSWORD;
  return o;
}

TEST(Deliver, AtMostTwentyExistingThermostatsAreListed) {
  Documents docs = climate_bulk_add::testing::sample("home");
  json::Value& climate = *docs.climate.find("devices");
  json::Value& registry = *docs.devices.find("devices");
  for (int i = 0; i < 25; ++i) {
    const std::string id = std::to_string(60000 + i);
    climate.as_object().set(id, json::parse(R"({"ID":)" + id + R"(,"name":"T)" + std::to_string(i) + R"("})"));
    registry.as_object().set(id, json::parse(R"({"baseModel":"BACnet-TSTAT"})"));
  }
  Bench b(docs);
  DeliverOptions o = login();
  o.dry_run = (b.app / "dry").string();
  b.run(o, {});
  const std::string screen = b.out.str();
  EXPECT_NE(screen.find("这台 CH 里已经有 26 台 BACnet 温控器，会被本次写入替换："), std::string::npos) << screen;
  EXPECT_NE(screen.find(" T18 "), std::string::npos);
  EXPECT_EQ(screen.find(" T19 "), std::string::npos);  // the 21st
  EXPECT_EQ(screen.find(PASSWORD), std::string::npos);
}

TEST(Deliver, AnswersToTheQuestions) {
  const struct {
    std::deque<std::string> typed;
    int status;
    int writes, reboots;
    const char* shown;
  } cases[] = {
      {{"1", "1", "yes"}, 0, 0, 0, "    已取消，处理器未被改动。"},
      {{"1", "1", "Y", "Y"}, 0, 1, 1, "    OK   重启命令已发出，约 3 分钟后回来在 CH App 里看"},
      {{"1", "1", "y", "n"}, 0, 1, 0, "    稍后自行重启：Toolbox 控制台输入 reboot，或断电重上。"},
      {{"1", "1", "y"}, 1, 1, 0, "\n已取消。\n"},  // end of input at the reboot question
      {{"1"}, 1, 0, 0, "\n已取消。\n"},            // end of input at the mode question
      {{"2:6,3:4", "1"}, 1, 0, 0, "每间台数加起来是 10，但这次要加 16 台"},
  };
  for (const auto& c : cases) {
    Bench b(climate_bulk_add::testing::sample("home"));
    EXPECT_EQ(b.run(login(), c.typed), c.status) << b.out.str();
    EXPECT_EQ(b.host.writes, c.writes) << b.out.str();
    EXPECT_EQ(b.host.reboots, c.reboots);
    EXPECT_NE(b.out.str().find(c.shown), std::string::npos) << b.out.str();
  }
}

TEST(Deliver, CtrlCDuringTheWriteWaitsForTheTransactionThenEndsWith130) {
  install_interrupt_handler();
  Bench b(climate_bulk_add::testing::sample("home"));
  b.host.interrupt_while_writing = true;
  DeliverOptions o = login();
  o.apply = true;
  EXPECT_EQ(b.run(o, {}), INTERRUPTED_STATUS);
  EXPECT_EQ(b.host.writes, 1);  // the whole set, never a part of it
  const std::string screen = b.out.str();
  EXPECT_NE(screen.find("    OK   已写入 Locations.json\n\n已中止。\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("回读"), std::string::npos);
}

TEST(Deliver, AnEmptyHostIsRefusedOnlyAfterUserAndPassword) {
  Bench b(climate_bulk_add::testing::sample("home"));
  EXPECT_EQ(b.run(DeliverOptions{}, {"", "", PASSWORD}), 1);
  const std::string screen = b.out.str();
  EXPECT_NE(screen.find("主机地址: SSH 用户名 [admin]: SSH 密码: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("必须给出主机地址"), std::string::npos);
  EXPECT_EQ(screen.find(PASSWORD), std::string::npos);
}

}  // namespace
}  // namespace klimora::deliver
