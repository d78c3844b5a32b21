#include "deliver/deliver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "climate_bulk_add/engine_fixtures.h"
#include "climate_bulk_add/rooms.h"
#include "common/message.h"
#include "common/text.h"
#include "testing/fault_stream.h"
#include "controller/backup.h"
#include "controller/paths.h"
#include "testing/cli_fakes.h"
#include "testing/stand_in.h"
#include "common/interrupt.h"
#include "json/json.h"

namespace klimora::deliver {
namespace {

namespace fs = std::filesystem;
using climate_bulk_add::Documents;
const std::string PASSWORD = "pw-Never-Shown-7";
// The gateway's document: the engine never reads or writes it, the backup
// keeps it as read.
const std::string SYSTEM_CONFIG = R"({"gateways":{"-8":{"ChildDeviceIds":[]}}})";

namespace t = controller::testing;

// The stand-in processor holding the three documents, reached through a
// Processor as the program does; the reboot's dwell passes on its clock.
class FakeHost : public t::StandIn {
 public:
  explicit FakeHost(const Documents& d)
      : StandIn(false), proc(*this, controller::DELIVER_GREETING_WAIT_S, "klimora", clock) {
    password_expected = PASSWORD;
    set_files({{controller::CLIMATE, json::dumps_like_ch(d.climate)},
               {controller::DEVICES, json::dumps_like_ch(d.devices)},
               {controller::SYSTEM, SYSTEM_CONFIG},
               {controller::LOCATIONS, json::dumps_like_ch(d.locations)}});
  }
  // 1 when the documents were written, 0 when untouched.
  int writes() const { return changed({controller::CLIMATE, controller::DEVICES, controller::LOCATIONS}).empty() ? 0 : 1; }
  int reboots() const { return static_cast<int>(std::count(commands.begin(), commands.end(), "REBOOT")); }
  // Ctrl-C in the middle of the transaction: at its second temporary file.
  void interrupt_while_writing() {
    rules = {[n = std::make_shared<int>(0)](const t::SftpRequest& q) {
      if (q.type == t::FXP_OPEN && !q.paths.empty() && q.paths.back().ends_with(".wbtmp") && ++*n == 2)
        std::raise(SIGINT);
      return t::Fault::Pass;
    }};
  }

  t::StepClock clock;
  controller::Processor proc;
};

using climate_bulk_add::testing::FakeTerminal;
using climate_bulk_add::testing::FixedClock;

struct Bench {
  explicit Bench(const Documents& docs) : host(docs) {
    app = fs::temp_directory_path() / ("klimora-deliver-test-" + std::to_string(::getpid()));
    fs::create_directories(app);
  }
  ~Bench() { fs::remove_all(app); }
  int run(const DeliverOptions& o, std::deque<std::string> typed, bool own_window = false) {
    FakeTerminal term(std::move(typed));
    const char* bin = std::getenv("KLIMORA_BIN_DIR");
    DeliverEnv env{app.string(), bin ? bin : "build/bin", out, out, clock, own_window};
    const int status = run_deliver(o, host.proc, term, env);
    left_unread = term.lines.size();
    return status;
  }
  size_t left_unread = 0;
  FakeHost host;
  fs::path app;
  std::ostringstream out;
  FixedClock clock{"20260101-120000"};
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
    EXPECT_EQ(b.host.writes(), c.writes) << b.out.str();
    EXPECT_EQ(b.host.reboots(), c.reboots);
    // The reboot's dwell passes on the processor's clock, never the real one.
    EXPECT_EQ(b.host.clock.slept, std::vector<double>(c.reboots, controller::REBOOT_DWELL_S));
    EXPECT_NE(b.out.str().find(c.shown), std::string::npos) << b.out.str();
    if (!c.writes) continue;
    // One backup, of all four documents as read, that opens again.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(b.app / "_备份")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    const controller::OpenedBackup opened = controller::open_backup(kept[0]);
    EXPECT_EQ(opened.layout, "deliver");
    EXPECT_EQ(opened.processor.address, "10.0.0.5:22");
    for (const auto& f : controller::CONFIG_FILES) {
      EXPECT_TRUE(fs::is_regular_file(kept[0] / f.name)) << f.name;
      EXPECT_EQ(opened.documents.at(f.name), b.host.original.at(f.path)) << f.name;
    }
  }
}

// The first row of the sample is the whole house, which takes no
// thermostats: the default answer is the first room that does.
TEST(Deliver, TheDefaultRoomIsTheFirstThatTakesThermostats) {
  Bench b(climate_bulk_add::testing::sample("home"));
  EXPECT_EQ(b.run(login(), {"", "1", "n"}), 0) << b.out.str();
  const std::string screen = b.out.str();
  EXPECT_NE(screen.find("这 16 台放到哪些房间 [2]: "), std::string::npos) << screen;
  const size_t total = screen.find(" 16 台\n");
  ASSERT_NE(total, std::string::npos) << screen;
  EXPECT_EQ(screen.rfind("        客厅", total), screen.rfind("\n", total) + 1) << screen;

  Bench unattended(climate_bulk_add::testing::sample("home"));
  DeliverOptions o = login();
  o.dry_run = (unattended.app / "dry").string();
  EXPECT_EQ(unattended.run(o, {}), 0) << unattended.out.str();
  EXPECT_NE(unattended.out.str().find("    未指定房间，全部放进第 2 个（客厅）"), std::string::npos);
}

// Started by a double-click, the wizard's window stays until Enter, after a
// success as after a failure; in a window of its own it never waits.
TEST(Deliver, AWindowOfItsOwnWaitsForEnterBeforeItCloses) {
  const struct {
    const char* what;
    std::deque<std::string> typed;
    int status;
  } cases[] = {
      {"declined at the write question", {"1", "1", "n", ""}, 0},
      {"cancelled at a question", {"1"}, 1},
      {"a wrong room count", {"2:6,3:4", "1", ""}, 1},
  };
  for (const auto& c : cases) {
    for (bool own : {true, false}) {
      Bench b(climate_bulk_add::testing::sample("home"));
      EXPECT_EQ(b.run(login(), c.typed, own), c.status) << c.what << "\n" << b.out.str();
      const std::string screen = b.out.str();
      const std::string wait = "\n按回车关闭窗口";
      EXPECT_EQ(screen.size() >= wait.size() && screen.compare(screen.size() - wait.size(), wait.size(), wait) == 0,
                own)
          << c.what << "\n" << screen;
      if (own) {
        EXPECT_EQ(b.left_unread, 0u) << c.what;
      }
    }
  }
}

TEST(Deliver, CtrlCDuringTheWriteWaitsForTheTransactionThenEndsWith130) {
  common::install_interrupt_handler();
  Bench b(climate_bulk_add::testing::sample("home"));
  b.host.interrupt_while_writing();
  DeliverOptions o = login();
  o.apply = true;
  EXPECT_EQ(b.run(o, {}), common::INTERRUPTED_STATUS);
  EXPECT_EQ(b.host.writes(), 1);  // the whole set, never a part of it
  const std::string screen = b.out.str();
  EXPECT_NE(screen.find("    OK   已写入 Locations.json\n    处理器上已全部是这次写入的新配置，没有留下临时文件。\n\n已中止。\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("回读"), std::string::npos);
}

// Status 4: the self-check refuses the generated documents; nothing is
// written and no backup is made.
TEST(Deliver, ASelfCheckRefusalEndsWith4WithoutBackupOrWrite) {
  Documents docs = climate_bulk_add::testing::sample("home");
  docs.climate["devices"]["60000"] = json::parse(R"({"$id":"900","ID":60000,"DeviceSpec":{"ObjectId":1}})");
  Bench b(docs);
  DeliverOptions o = login();
  o.apply = true;
  EXPECT_EQ(b.run(o, {}), 4) << b.out.str();
  EXPECT_NE(b.out.str().find("生成结果没通过自检，未写入任何数据："), std::string::npos) << b.out.str();
  EXPECT_EQ(b.host.writes(), 0);
  EXPECT_FALSE(fs::exists(b.app / "_备份"));
  EXPECT_FALSE(fs::exists(b.host.path(controller::SCHEDULE_DIR)));
}

TEST(Deliver, AnEmptyHostIsRefusedOnlyAfterUserAndPassword) {
  Bench b(climate_bulk_add::testing::sample("home"));
  EXPECT_EQ(b.run(DeliverOptions{}, {"", "", PASSWORD}), 1);
  const std::string screen = b.out.str();
  EXPECT_NE(screen.find("主机地址: SSH 用户名 [admin]: SSH 密码: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("必须给出主机地址"), std::string::npos);
  EXPECT_EQ(screen.find(PASSWORD), std::string::npos);
}

// The whole road in English: steps, table headings, the write and the
// read-back, the closing lines; no Chinese but the processor's room names.
TEST(Deliver, TheRunInEnglish) {
  common::LangScope en(common::Lang::en);
  Bench b(climate_bulk_add::testing::sample("home"));
  DeliverOptions o = login();
  o.apply = true;
  o.no_reboot = true;
  EXPECT_EQ(b.run(o, {}), 0) << b.out.str();
  std::string screen = b.out.str();
  for (const char* line :
       {"\n[2] Assign to rooms\n", "\n    No room given: all zones go to room 2 (客厅)\n",
        "\n        客厅                 16 thermostats\n",
        "\n    Zone Room       Name       CH devID  loadID   BACnet device\n", "\n    OK   Written: Locations.json\n",
        "\n    OK   Read back: all 16 thermostats are in the configuration\n",
        "\n    16 thermostats are written to this CH.\n",
        "\n    Run with --no-reboot: no reboot. Reboot later yourself:\n"})
    EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
  for (const auto& room : climate_bulk_add::location_rooms(climate_bulk_add::testing::sample("home").locations))
    screen = common::replace_all(screen, room.second, "");
  screen = common::replace_all(screen, "_备份", "");  // the backup folder's name
  // No CJK punctuation, full-width forms or ideographs.
  for (const char* lead : {"\xe3\x80", "\xef\xbc", "\xef\xbd"})
    EXPECT_EQ(screen.find(lead), std::string::npos) << screen;
  for (size_t at = 0; at < screen.size(); ++at)
    ASSERT_FALSE(static_cast<unsigned char>(screen[at]) >= 0xe4 && static_cast<unsigned char>(screen[at]) <= 0xe9)
        << screen.substr(at > 40 ? at - 40 : 0, 80);
}

}  // namespace
}  // namespace klimora::deliver
