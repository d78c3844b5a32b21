// The console's apply against a stand-in processor: the sample processor's
// files in a temporary directory behind a local sftp-server (which can refuse
// or cut chosen requests), a scripted text console, and a clock that never
// really sleeps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/fail.h"
#include "controller/fault_stream.h"
#include "controller/file_ops.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "controller/test_support.h"
#include "json/json.h"
#include "webui/api.h"
#include "webui/console.h"
#include "webui/server.h"
#include "webui/session.h"
#include "webui/stand_in_test.h"

namespace klimora::webui {
namespace {

namespace fs = std::filesystem;
namespace t = controller::testing;
using t::Fault;
using namespace testing;

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : console(settings(), proc, clock) {
    for (const auto& f : FILES) before[f] = proc.read(f);
  }
  ConsoleSettings settings() const {
    ConsoleSettings s;
    s.dirs.resources = env_or("KLIMORA_SOURCE_DIR", ".") + std::string("/resources");
    s.dirs.app = app_dir.str();  // the backups go here
    return s;
  }
  json::Value call(json::Value (*op)(Console&, const json::Value&), const char* body) {
    return op(console, json::parse(body));
  }
  void connect_and_preview(const char* preview = R"({"zones":3,"rooms":[{"id":52001,"count":1},{"id":52002,"count":2}]})") {
    call(api_connect, R"({"host":"10.0.0.9","user":"admin","password":"pw"})");
    json::Value p = call(api_preview, preview);
    ASSERT_TRUE(p.find("problems")->as_array().empty()) << json::dump_json(p);
  }
  // The apply's refusal or failure text.
  std::string apply_error() {
    try {
      call(api_apply, "{}");
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the apply went through";
    return "";
  }
  bool all_as_before() {
    for (const auto& f : FILES)
      if (proc.read(f) != before[f]) return false;
    return true;
  }
  bool rebooted() const { return std::count(proc.commands.begin(), proc.commands.end(), "REBOOT") > 0; }

  t::TempDir app_dir;
  StandIn proc;
  StepClock clock;
  Console console;
  std::map<std::string, std::string> before;
};

TEST_F(ApplyTest, WritesReadsBackAfterTheWaitAndRebootsOverAFreshLink) {
  connect_and_preview();
  json::Value r = call(api_apply, "{}");
  EXPECT_TRUE(r.find("rebooted")->as_bool());
  EXPECT_EQ(r.find("devices")->as_int(), 2);
  EXPECT_EQ(r.find("schedules")->as_int(), 2);
  EXPECT_EQ(r.find("reboot_at")->as_double(), 1.8e9 + 8.0);  // noted before the reboot is sent
  EXPECT_EQ(clock.slept, (std::vector<double>{8.0, 2.5}));  // the read-back wait, the reboot's dwell
  EXPECT_EQ(proc.commands, std::vector<std::string>{"REBOOT"});
  EXPECT_EQ(proc.opened, 2u);  // the session's link, then the reboot's own
  for (const auto& f : FILES) {
    EXPECT_EQ(static_cast<int64_t>(proc.read(f).size()), r.find("bytes")->find(controller::remote_basename(f))->as_int());
    EXPECT_FALSE(fs::exists(proc.path(f) + ".wbtmp"));
  }
  EXPECT_NE(proc.read(controller::DEV), before[controller::DEV]);
  EXPECT_EQ(apply_error(), "这次连接已经写入过并让 CH 重启了，请重新连接 CH 后再写入");
}

TEST_F(ApplyTest, TheReadBackTriesOnceMoreAfterThePlatformPutFilesBack) {
  connect_and_preview();
  clock.on_sleep = [&](size_t n) {
    if (n == 1) proc.write(controller::DEV, before[controller::DEV]);
  };
  json::Value r = call(api_apply, "{}");
  EXPECT_TRUE(r.find("rebooted")->as_bool());
  EXPECT_EQ(clock.slept, (std::vector<double>{8.0, 5.0, 2.5}));
  EXPECT_NE(proc.read(controller::DEV), before[controller::DEV]);
}

TEST_F(ApplyTest, APlatformThatKeepsPuttingFilesBackIsNotRebooted) {
  connect_and_preview();
  clock.on_sleep = [&](size_t) { proc.write(controller::DEV, before[controller::DEV]); };
  std::string e = apply_error();
  EXPECT_EQ(e.rfind("写进去之后 CH 又把配置改回去了（设备名册 1/3）。", 0), 0u) << e;
  EXPECT_EQ(clock.slept, (std::vector<double>{8.0, 5.0}));
  EXPECT_FALSE(rebooted());
}

TEST_F(ApplyTest, AFailedWriteIsPutBackAndSaysEachFilesState) {
  struct Case {
    const char* name;
    std::vector<t::FaultRule> rules;
    const char* text;
  } cases[] = {
      {"a server without posix-rename refuses the rename onto Devices.cfg",
       {[seen = std::make_shared<int>(0)](const t::SftpRequest& r) {
         if (r.type == t::FXP_EXTENDED) return Fault::Refuse;
         bool onto_devices = r.type == t::FXP_RENAME && r.paths.back().ends_with("/Devices.cfg");
         return onto_devices && (*seen)++ == 0 ? Fault::Refuse : Fault::Pass;
       }},
       "写入 Devices.cfg 失败（rename "},
      {"the link dies at the rename onto SystemConfig.cfg",
       {t::fault_at(t::FXP_EXTENDED, "/SystemConfig.cfg", 0, Fault::Cut, "posix-rename@openssh.com")},
       "写入 SystemConfig.cfg 失败（"},
      {"the schedule directory refuses", {t::fault_at(t::FXP_OPEN, ".dat", 0, Fault::Refuse)}, "写入日程文件失败（"},
  };
  const std::string tails[] = {
      "CH 没有重启。已改回原样：ClimateSystem.cfg。没有动过：Devices.cfg、SystemConfig.cfg、Locations.json。",
      "CH 没有重启。已改回原样：ClimateSystem.cfg、Devices.cfg、SystemConfig.cfg。没有动过：Locations.json。",
      "CH 没有重启。已改回原样：ClimateSystem.cfg、Devices.cfg、SystemConfig.cfg、Locations.json。",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    StandIn fresh_proc;
    StepClock fresh_clock;
    Console c(settings(), fresh_proc, fresh_clock);
    std::map<std::string, std::string> orig;
    for (const auto& f : FILES) orig[f] = fresh_proc.read(f);
    fresh_proc.rules = cases[i].rules;  // the session's link; the put-back's fresh link has none
    api_connect(c, json::parse(R"({"host":"h","user":"u","password":"p"})"));
    api_preview(c, json::parse(R"({"zones":3,"rooms":[{"id":52001,"count":1},{"id":52002,"count":2}]})"));
    std::string text;
    try {
      api_apply(c, json::parse("{}"));
      ADD_FAILURE() << "the apply went through";
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_EQ(text.find(cases[i].text), 0u) << text;
    EXPECT_NE(text.find(tails[i]), std::string::npos) << text;
    for (const auto& f : FILES) EXPECT_EQ(fresh_proc.read(f), orig[f]) << f;
    for (const auto& e : fs::recursive_directory_iterator(fresh_proc.root.path()))
      EXPECT_EQ(e.path().string().find(".wb"), std::string::npos) << e.path();
    EXPECT_TRUE(fresh_proc.commands.empty());
  }
}

}  // namespace
}  // namespace klimora::webui
