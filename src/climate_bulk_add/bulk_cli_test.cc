#include "climate_bulk_add/bulk_cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "climate_bulk_add/engine_fixtures.h"
#include "common/exit_request.h"
#include "common/message.h"
#include "controller/backup.h"
#include "controller/link_error.h"
#include "testing/fault_stream.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "testing/cli_fakes.h"
#include "testing/stand_in.h"
#include "json/json.h"

namespace klimora::climate_bulk_add {
namespace {

namespace fs = std::filesystem;
// Every run searches both streams and every file under the test directory for this string, so a
// leak anywhere fails the test that caused it.
const std::string PASSWORD = "pw-Never-Shown-7";
// The gateway's document: the engine never reads or writes it, the backup
// keeps it as read.
const std::string SYSTEM_CONFIG = R"({"gateways":{"-8":{"ChildDeviceIds":[]}}})";

// The stand-in processor holding the documents, reached through a
// Processor exactly as the program reaches it.
class FakeHost : public controller::testing::StandIn {
 public:
  explicit FakeHost(const Documents& d) : StandIn(false), proc(*this, std::nullopt) {
    // A login with any other password is rejected; AnUnexpectedFailureIsOneLine changes this value
    // to force that refusal.
    password_expected = PASSWORD;
    // SystemConfig is seeded as raw text rather than from Documents, so the backup check can
    // compare its bytes with what was read.
    set_files({{controller::CLIMATE, json::dump_json(d.climate)},
               {controller::DEVICES, json::dump_json(d.devices)},
               {controller::SYSTEM, SYSTEM_CONFIG},
               {controller::LOCATIONS, json::dump_json(d.locations)}});
  }
  // The documents whose bytes changed, in path order of the write.
  std::vector<std::string> written() const { return changed({controller::CLIMATE, controller::DEVICES, controller::LOCATIONS}); }
  // Empty when no login happened, otherwise the most recent one, recorded as host and user joined
  // by a space and never with the password.
  std::string login() const { return logins.empty() ? "" : logins.back(); }

  controller::Processor proc;
};

using testing::FakeTerminal;
using testing::FixedClock;

// The two streams are kept apart so a test can check that a one-line failure lands on err alone.
struct Result {
  int status;
  std::string out, err;
};

class BulkCli : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing six X characters in place, so the string's own buffer is passed;
  // the app subfolder becomes env.app_dir, where the profile and backups are written.
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "klimora-bulk-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t;
    fs::create_directories(dir / "app");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Options as given on a command line, with host, user and password present so nothing is
  // prompted; each test then adds its zone count, rooms and write flags.
  BulkOptions unattended() {
    BulkOptions o;
    o.host = "10.0.0.5";
    o.user = "admin";
    o.password = PASSWORD;
    return o;
  }
  // Runs the program with the fixture's terminal and clock, then reads every regular file under
  // dir, including backups, profile and dry-run output, as raw bytes and fails on any occurrence
  // of the password.
  Result run(BulkOptions& o, FakeHost& host) {
    std::ostringstream out, err;
    BulkEnv env{(dir / "app").string(), testing::source_dir() + "/resources", out, err, clock};
    int status = run_bulk(o, host.proc, term, env);
    EXPECT_EQ((out.str() + err.str()).find(PASSWORD), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      EXPECT_EQ(s.str().find(PASSWORD), std::string::npos) << e.path();
    }
    return {status, out.str(), err.str()};
  }
  bool has(const Result& r, const std::string& text) { return r.out.find(text) != std::string::npos; }
  // The folder name joins the host with its dots turned into underscores, the fixed clock's stamp
  // and "prebulk"; a second backup of the same host and stamp gets "-2" appended, as the first
  // test checks.
  fs::path backup_dir() { return dir / "app" / "_备份" / "10_0_0_5-20260114-093005-prebulk"; }

  fs::path dir;
  FakeTerminal term;
  // A fixed stamp makes the backup folder's name and the backup's recorded time predictable.
  FixedClock clock{"20260114-093005"};
  // Each test copies or changes its own Documents from this sample, never the fixture's copy in
  // place.
  Documents home = testing::sample("home");
};

// Ten zones split six and four over two rooms, written with --apply --yes, then a second run over
// the result.
TEST_F(BulkCli, UnattendedApplyBacksUpThenWritesThroughTheTransaction) {
  FakeHost host(home);
  BulkOptions o = unattended();
  o.zones = 10;
  o.build.rooms = "客厅:6,主卧:4";
  o.apply = o.yes = true;
  Result r = run(o, host);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(host.login(), "10.0.0.5 admin");
  // All three documents change, reported in the transaction's path order.
  EXPECT_EQ(host.written(), (std::vector<std::string>{controller::CLIMATE, controller::DEVICES, controller::LOCATIONS}));
  EXPECT_EQ(host.schedules().size(), 10u);
  // The plan names each room with its id in the order the rooms were given.
  EXPECT_TRUE(has(r, "plan: 10 thermostats over 2 room(s): 客厅(52001), 主卧(52004)\n\nzone room"));
  EXPECT_TRUE(has(r, "\nresulting document sizes:\n  ClimateSystem.cfg " ));
  EXPECT_TRUE(has(r, "\nbackup: " + backup_dir().string() + "\n"));
  for (const auto& [key, path] : {std::pair{"climate", controller::CLIMATE}, {"devices", controller::DEVICES},
                                  {"locations", controller::LOCATIONS}}) {
    std::ifstream in(backup_dir() / key, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), host.original.at(path)) << key;
    EXPECT_TRUE(has(r, "  wrote " + std::string(path) + " (" + std::to_string(host.files().at(path).size()) + " bytes)\n"));
  }
  // SystemConfig.cfg is kept too, under its key, and the backup opens again
  // as the four documents as read.
  const controller::OpenedBackup opened = controller::open_backup(backup_dir());
  // open_backup reads the folder back: the layout names the tool, the address gains SSH port 22,
  // and the time is the clock's stamp reformatted.
  EXPECT_EQ(opened.layout, "bulk-add");
  EXPECT_EQ(opened.processor.address, "10.0.0.5:22");
  EXPECT_EQ(opened.time, "2026-01-14 09:30:05");
  for (const auto& f : controller::CONFIG_FILES) {
    EXPECT_TRUE(fs::is_regular_file(backup_dir() / f.key)) << f.key;
    EXPECT_EQ(opened.documents.at(f.name), host.original.at(f.path)) << f.name;
  }
  // The first run has no live schedule to copy, so the empty-plan note is printed.
  EXPECT_TRUE(has(r, "  wrote 10 schedule file(s)（空计划）\n\nDone. Restart the CH app (or reboot the processor) so it "
                     "reloads the config.\n"));
  std::ifstream profile(dir / "app" / "_ch_tool_profile.json");
  std::ostringstream p;
  p << profile.rdbuf();
  // The profile remembers host and user only.
  EXPECT_EQ(p.str(), "{\n \"host\": \"10.0.0.5\",\n \"user\": \"admin\"\n}");

  // A second run replaces the batch with the same ids.
  FakeHost again(home);
  again.set_files(host.files());
  for (const auto& [name, bytes] : host.schedules())
    again.write(std::string(controller::SCHEDULE_DIR) + "/" + name, bytes);
  BulkOptions o2 = unattended();
  o2.zones = 10;
  o2.build.rooms = "客厅:6,主卧:4";
  o2.apply = o2.yes = true;
  Result r2 = run(o2, again);
  ASSERT_EQ(r2.status, 0) << r2.out;
  EXPECT_EQ(again.schedules().size(), 10u);
  for (const auto& [name, bytes] : host.schedules()) EXPECT_TRUE(again.schedules().count(name)) << name;
  EXPECT_TRUE(has(r2, "schedule file(s)（照抄现场模板）"));
  EXPECT_TRUE(fs::exists(backup_dir().string() + "-2"));
}

// Each case ends before any write with its own status and message; the loop then checks that no
// document changed and that neither a backup nor a dry-run folder exists.
TEST_F(BulkCli, RunsThatWriteNothing) {
  json::Value foreign = home.climate;
  struct Case {
    const char* what;
    std::function<void(BulkOptions&, Documents&)> setup;
    int status;
    std::string text;
  } cases[] = {
      {"no host", [](BulkOptions& o, Documents&) { o.host.reset(); }, 1,
       "\n--host is required when not running in a terminal\n"},
      {"no password", [](BulkOptions& o, Documents&) { o.password = ""; }, 1,
       "\n--password is required when not running in a terminal\n"},
      {"plan only", [](BulkOptions&, Documents&) {}, 0,
       "\n(dry run only -- pass --dry-run DIR to save, or --apply --yes to write)\n"},
      {"apply without yes", [](BulkOptions& o, Documents&) { o.apply = true; }, 1, "\n--apply needs --yes\n"},
      {"template missing", [&](BulkOptions& o, Documents&) { o.template_dir = (dir / "none").string(); }, 1,
       "\ntemplate file missing: " + (dir / "none" / "ClimateSystem.cfg").string() + "\n"},
      {"engine refusal", [](BulkOptions& o, Documents&) { o.build.rooms = "车库"; }, 1, "\nno room named '车库'."},
      {"too many zones", [](BulkOptions& o, Documents&) { o.zones = 41843; }, 1,
       "\n台数 41843 超出上限：一台 CH 最多 41842 台。"},
      {"negative zones", [](BulkOptions& o, Documents&) { o.zones = -1; }, 1, "\n要添加的台数不能是负数\n"},
      {"the wizard's counts do not add up",
       [&](BulkOptions& o, Documents&) {
         o.wizard = true;
         // Ten zones, but rooms 2 and 3 with six and three add up to nine, so the wizard refuses
         // before anything is built.
         term.lines = {"10", "2:6,3:3"};
       },
       1, "\n每间台数加起来是 9，但这次要加 10 台\n"},
      {"gate", [](BulkOptions& o, Documents& d) {
         // Apply and a dry run are both asked for, and an extra device 60000 in the live climate
         // document leaves 17 devices where the plan has 16; the gate refuses before the dry run
         // or the backup is written.
         o.apply = o.yes = true;
         o.dry_run = "DRY";
         d.climate["devices"]["60000"] = json::parse(R"({"$id":"900","ID":60000,"DeviceSpec":{"ObjectId":1}})");
       },
       1,
       "\n拒绝写入，生成结果没通过自检：\n  FAIL ClimateSystem.cfg devices do not match the plan: 17 present, 16 "
       "planned; left over [60000], missing -\n"},
  };
  for (auto& c : cases) {
    Documents docs = home;
    BulkOptions o = unattended();
    c.setup(o, docs);
    // The case only marks that a dry run is wanted; the real path is put under dir here so the
    // later check on dir/dry covers it.
    if (o.dry_run) o.dry_run = (dir / "dry").string();
    FakeHost host(docs);
    Result r = run(o, host);
    EXPECT_EQ(r.status, c.status) << c.what << r.out << r.err;
    EXPECT_TRUE(has(r, c.text)) << c.what << "\n" << r.out;
    EXPECT_TRUE(host.written().empty()) << c.what;
    EXPECT_FALSE(fs::exists(dir / "app" / "_备份")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "dry")) << c.what;
  }
}

// Invalid UTF-8 is put into the first device name of Devices.cfg; the run must name the file and
// the byte offset where the bad bytes start, and write nothing.
TEST_F(BulkCli, ADamagedDocumentIsNeverBuiltOn) {
  FakeHost host(home);
  auto files = host.files();
  std::string& dev = files[controller::DEVICES];
  // Adding 8 skips the eight characters of "name":" so at is the offset of the name's first byte,
  // the offset the message must report.
  size_t at = dev.find("\"name\":\"") + 8;
  dev.insert(at, "\xff\xfe\xc0\xaf ");
  host.set_files(files);
  BulkOptions o = unattended();
  o.apply = o.yes = true;
  Result r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "Devices.cfg 从第 " + std::to_string(at) + " 字节起有不是 UTF-8 的字节")) << r.out << r.err;
  EXPECT_TRUE(host.written().empty());
  EXPECT_FALSE(fs::exists(dir / "app" / "_备份"));
}

TEST_F(BulkCli, DryRunListAndListRooms) {
  FakeHost host(home);
  BulkOptions o = unattended();
  o.zones = 3;
  o.dry_run = (dir / "out" / "deep").string();
  // With a dry-run folder given, apply and yes are ignored and the processor is not written.
  o.apply = o.yes = true;  // the dry run wins
  Result r = run(o, host);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* name : {"ClimateSystem.cfg", "Devices.cfg", "Locations.json"})
    EXPECT_TRUE(has(r, "  wrote " + (fs::path(*o.dry_run) / name).string() + "\n"));
  EXPECT_TRUE(has(r, "  wrote 3 schedule file(s)\n"));
  // Six entries: the three documents and one schedule file for each of the three zones.
  EXPECT_EQ(std::distance(fs::directory_iterator(*o.dry_run), fs::directory_iterator()), 6);
  // The schedules are the empty ones named after each new load.
  for (const auto& e : fs::directory_iterator(*o.dry_run)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".dat")) continue;
    // The load id follows the underscore; stoll stops at the dot of ".dat".
    const int64_t id = std::stoll(name.substr(name.find('_') + 1));
    EXPECT_EQ(name, controller::schedule_file_name(id));
    EXPECT_EQ(controller::testing::slurp(e.path()), controller::schedule_blob(id, std::nullopt)) << name;
  }
  EXPECT_TRUE(host.written().empty());
  EXPECT_FALSE(fs::exists(dir / "app" / "_备份"));

  BulkOptions l = unattended();
  // --list prints each document's size and its entry counts, ending with the locations line.
  l.list = l.list_rooms = true;
  Result list = run(l, host);
  EXPECT_TRUE(has(list, "climate  (" + std::to_string(host.files().at(controller::CLIMATE).size()) +
                            " bytes)\n  devices                  1 entries\n  loads                    1 entries\n"
                            "  rooms                    3 entries\ndevices  ("));
  EXPECT_TRUE(list.out.ends_with("locations  (" + std::to_string(host.files().at(controller::LOCATIONS).size()) +
                                 " bytes)\n"));

  BulkOptions lr = unattended();
  // --list-rooms alone prints each room's id and name, and whether it has a climate record or
  // would get one, with its count of other devices.
  lr.list_rooms = true;
  Result rooms = run(lr, host);
  EXPECT_TRUE(has(rooms, "52001    客厅               已有暖通记录\n52002    餐厅               将新建暖通记录（现有 3 个设备）\n"));
}

TEST_F(BulkCli, AFailedWriteSaysWhichFileIsInWhichState) {
  namespace t = controller::testing;
  FakeHost host(home);
  // Refusing the open of Devices.cfg's temporary file fails the write after ClimateSystem.cfg was
  // replaced, so the report must say that file was put back and the other two were not touched.
  host.rules = {t::fault_at(t::FXP_OPEN, "Devices.cfg.wbtmp", 0, t::Fault::Refuse)};
  BulkOptions o = unattended();
  o.apply = o.yes = true;
  Result r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "\n写入失败（/user/Data/Configuration/Devices.cfg）："));
  EXPECT_TRUE(has(r, "\n  /user/Data/Configuration/ClimateSystem.cfg  已恢复原样\n"
                     "  /user/Data/Configuration/Devices.cfg  没有改动\n"
                     "  /user/Data/Subsystem/Locations.json  没有改动\n"
                     "处理器上的配置和写入前一样。\n本地备份：" + backup_dir().string() + "\n"))
      << r.out;
  EXPECT_FALSE(has(r, "Done."));
  // The local backup is made before the write and stays after the failure.
  EXPECT_TRUE(fs::exists(backup_dir() / "climate"));
  EXPECT_EQ(host.files(), host.original);
}

// In English the same lines, every one of them English; the processor's
// paths and the system's cause as they are.
TEST_F(BulkCli, AFailedWriteInEnglish) {
  // Messages switch to English for this test's scope only.
  common::LangScope en(common::Lang::en);
  namespace t = controller::testing;
  FakeHost host(home);
  host.rules = {t::fault_at(t::FXP_OPEN, "Devices.cfg.wbtmp", 0, t::Fault::Refuse)};
  BulkOptions o = unattended();
  o.apply = o.yes = true;
  Result r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "\nThe write failed (/user/Data/Configuration/Devices.cfg): "));
  EXPECT_TRUE(has(r, "\n  /user/Data/Configuration/ClimateSystem.cfg  put back as it was\n"
                     "  /user/Data/Configuration/Devices.cfg  not changed\n"
                     "  /user/Data/Subsystem/Locations.json  not changed\n"
                     "The processor's configuration is as it was before the write.\nLocal backup: " +
                     backup_dir().string() + "\n"))
      << r.out;
  // Without --zones, sixteen thermostats are planned, and a single room is written without the
  // "(s)".
  EXPECT_TRUE(has(r, "plan: 16 thermostats over 1 room: "));
  EXPECT_EQ(host.files(), host.original);
}

// A run over an earlier batch reuses its load ids and so rewrites the
// customer's schedule files: a refused schedule write, or a link cut there,
// puts every one of them back byte for byte and removes the new ones; the
// operator is told the processor is as before only when it is.
TEST_F(BulkCli, AFailedScheduleWritePutsBackTheCustomersSchedules) {
  namespace t = controller::testing;
  // Six zones are written first so six schedule files exist; their bytes are then replaced by
  // distinct text, so a put-back can be checked byte for byte.
  FakeHost first(home);
  BulkOptions o = unattended();
  o.zones = 6;
  o.apply = o.yes = true;
  ASSERT_EQ(run(o, first).status, 0);
  std::map<std::string, std::string> before = first.schedules();
  ASSERT_EQ(before.size(), 6u);
  for (auto& [name, bytes] : before) bytes = "customer's events of " + name;

  // The second run's loads: the first six reused, then 52098, 52104, ...
  // Each schedule file is opened to be read, then to be written.
  struct Case {
    const char* what;
    const char* file;  // whose write fails
    t::Fault fault;
    bool fresh_link;
    const char* told;
  } cases[] = {
      {"refused", "ClimateScheduler_52104.dat", t::Fault::Refuse, true, "处理器上的配置和写入前一样。"},
      {"cut", "ClimateScheduler_52110.dat", t::Fault::Cut, true, "处理器上的配置和写入前一样。"},
      {"cut, no way back", "ClimateScheduler_52110.dat", t::Fault::Cut, false, "有文件没能恢复，请用本地备份恢复。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost again(home);
    // Each case starts again from the first run's documents and the customer's schedules.
    again.set_files(first.files());
    for (const auto& [name, bytes] : before) again.write(std::string(controller::SCHEDULE_DIR) + "/" + name, bytes);
    BulkOptions o2 = unattended();
    o2.zones = 10;  // six old ids and four new ones
    o2.apply = o2.yes = true;
    controller::testing::StandIn* stand = &again;
    const bool fresh = c.fresh_link;
    again.rules = {[stand, fresh, rule = t::fault_at(t::FXP_OPEN, c.file, 1, c.fault)](const t::SftpRequest& q) {
      const t::Fault f = rule(q);
      if (f != t::Fault::Pass && !fresh) stand->unreachable = true;
      return f;
    }};
    Result r = run(o2, again);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r, c.told)) << r.out;
    if (!c.fresh_link) {
      EXPECT_FALSE(has(r, "处理器上的配置和写入前一样。"));
      EXPECT_TRUE(has(r, "计划文件没能改回")) << r.out;
      continue;
    }
    // With a fresh link, the reused schedules are put back and the four new ones removed, so
    // documents and schedules both equal what was there before the run.
    EXPECT_TRUE(has(r, "计划文件已改回原样：")) << r.out;
    EXPECT_TRUE(has(r, "这次新建的计划文件已删掉：")) << r.out;
    EXPECT_EQ(again.files(), again.original);
    EXPECT_EQ(again.schedules(), before);
  }
}

// A wrong password is not an orderly end: the failure is one line on err, naming the step and the
// error's type.
TEST_F(BulkCli, AnUnexpectedFailureIsOneLine) {
  FakeHost host(home);
  host.password_expected = "another password";
  BulkOptions o = unattended();
  Result r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "connecting to 10.0.0.5 failed: LinkError: the processor rejected the login\n");
}

TEST_F(BulkCli, TheWizardAsksEverythingAndWaitsForEnter) {
  // The profile supplies the host and user defaults; the empty first answer keeps the host, while
  // "admin" replaces the stored user.
  std::ofstream(dir / "app" / "_ch_tool_profile.json") << R"({"host":"10.0.0.5","user":"tech"})";
  FakeHost host(home);
  term.tty = true;
  // Answers in order: host, user, password, zone count, rooms with counts, prefix, "no" to the
  // write, and the Enter that closes a double-clicked window.
  term.lines = {"", "admin", PASSWORD, "10", "2:6,3:4", "", "no", ""};
  BulkOptions o;
  o.no_arguments = true;
  Result r = run(o, host);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(host.login(), "10.0.0.5 admin");
  EXPECT_TRUE(term.lines.empty());
  // Echo is switched back on after the hidden password.
  EXPECT_TRUE(term.echo);
  for (const char* line :
       {"Crestron Home 温控器批量添加\n----------------------------------\n主机 IP 或主机名 [10.0.0.5]: SSH 用户名 [tech]: "
        "SSH 密码（输入时不显示）: \n",
        "\n这台主机上已有 15 个房间：\n   1) 全屋               1001    将新建暖通记录（含 4 个其它设备）\n   2) 客厅               52001   已有暖通记录\n",
        "\n要添加几台温控器 [16]: 填房间序号，多选用逗号。可以顺手写每间几台：\n"
        "  2:6,3:4  = 第 2 个房间放 6 台，第 3 个房间放 4 台  ← 最常用\n  1        = 全部 10 台放进第 1 个房间\n"
        "  1,2      = 这两个房间平摊 10 台\n分配到哪些房间 [1]: 设备名前缀 [Bac]: plan: 10 thermostats over 2 room(s): "
        "客厅(52001), 餐厅(52002)\n",
        "\n\n写入这台主机吗？输入 y 确认，其它任意键退出 [n]: \n(dry run only",
        "--apply --yes to write)\n\n按回车关闭窗口"})
    EXPECT_TRUE(has(r, line)) << line << "\n---\n" << r.out;
  EXPECT_TRUE(host.written().empty());

  // Several rooms without counts ask for the mode; a console that cannot
  // hide input asks for the password in the open.
  FakeHost h2(home);
  // A console that cannot hide input gets the plain password prompt; "客厅, 3" mixes a room name
  // with a table position, so the mode question follows and "2" picks cycling, and "是" confirms
  // the write.
  term.can_hide = false;
  term.lines = {PASSWORD, "4", "客厅, 3", "2", "HV", "是"};
  BulkOptions w;
  w.host = "10.0.0.5";
  w.user = "admin";
  w.wizard = true;
  Result r2 = run(w, h2);
  EXPECT_EQ(r2.status, 0) << r2.out;
  EXPECT_TRUE(has(r2, "SSH 密码: \n这台主机上已有"));
  EXPECT_TRUE(has(r2, "分发方式 1=按顺序填满  2=逐台轮流 [1]: "));
  EXPECT_EQ(w.build.rooms, "客厅,餐厅");
  EXPECT_EQ(w.build.room_mode, "cycle");
  EXPECT_EQ(h2.written().size(), 3u);
  // Started with --wizard rather than without arguments, so there is no closing Enter wait.
  EXPECT_FALSE(has(r2, "按回车关闭窗口"));
}

// The room question's answer: positions in the table become room names,
// counts must cover every zone, and a mix of counted and bare rooms is read
// as rooms without counts (the operator is then asked how to spread them).
TEST_F(BulkCli, TheWizardsRoomAnswers) {
  struct Case {
    std::string answer;
    std::string rooms;  // the room specification handed to the engine
    std::string mode;   // "" when the mode question is not asked
    std::string refusal;
  } cases[] = {
      {"2:6,3:4", "客厅:6,餐厅:4", "", ""},
      {"2：6，3：4", "客厅:6,餐厅:4", "", ""},
      {" 2 : 6 , 52002 : 4 ", "客厅:6,52002:4", "", ""},  // an id beyond the table stays an id
      {"2:6,3", "客厅,餐厅", "cycle", ""},
      {"2:x,3", "客厅,餐厅", "block", ""},
      {"2,2", "客厅,客厅", "", ""},  // one distinct room: nothing to ask
      {"2:6,3:3", "", "", "每间台数加起来是 9，但这次要加 10 台"},
      {"2:6,3:99999999999999999999", "", "", "每间台数加起来是 9223372036854775807，但这次要加 10 台"},
      {" , ，", "", "", "没有选中任何房间"},
  };
  for (const auto& c : cases) {
    BulkOptions o;
    o.zones = 10;
    term.lines = {c.answer};
    // The mode answer "2" picks cycle; an empty answer keeps the default block.
    if (!c.mode.empty()) term.lines.push_back(c.mode == "cycle" ? "2" : "");
    term.lines.push_back("");  // the prefix
    std::ostringstream out;
    try {
      interactive_setup(home, o, term, out);
      EXPECT_TRUE(c.refusal.empty()) << c.answer;
      EXPECT_EQ(o.build.rooms.value_or("-"), c.rooms) << c.answer;
      EXPECT_EQ(out.str().find("分发方式") != std::string::npos, !c.mode.empty()) << c.answer;
      EXPECT_EQ(o.build.room_mode, c.mode.empty() ? "block" : c.mode) << c.answer;
      EXPECT_TRUE(term.lines.empty()) << c.answer;
    } catch (const common::ExitRequest& e) {
      // A refusal raises ExitRequest carrying the message and leaves the rooms unset.
      EXPECT_EQ(e.message().value_or(""), c.refusal) << c.answer;
      EXPECT_FALSE(o.build.rooms) << c.answer;
    }
  }
}

// Without --template the shipped template is used; where it is missing, the
// technicians' older place beside the program's folder.
TEST_F(BulkCli, TheTemplateFallsBackToTheOlderPlace) {
  const fs::path shipped = fs::path(testing::source_dir()) / "resources" / "templates" / "bacnet-tstat";
  const fs::path older = dir / "_cp4_backup" / "_template_tstat";
  const fs::path beside = dir / "app" / "templates" / "bacnet-tstat";
  auto place = [&](const fs::path& to) {
    fs::create_directories(to);
    for (const char* name : {"ClimateSystem.cfg", "Devices.cfg", "Locations.json"}) fs::copy_file(shipped / name, to / name);
  };
  std::ostringstream out, err;
  // resource_dir points at a folder that does not exist, so no shipped template is found and only
  // the other places are tried.
  BulkEnv env{(dir / "app").string(), (dir / "resources").string(), out, err, clock};
  // With no template in either place there is no default.
  EXPECT_FALSE(default_template(env));
  place(older);
  EXPECT_EQ(default_template(env), older.string());
  // A run without --template builds from it.
  FakeHost host(home);
  BulkOptions o = unattended();
  o.zones = 3;
  EXPECT_EQ(run_bulk(o, host.proc, term, env), 0) << out.str() << err.str();
  EXPECT_NE(out.str().find("plan: 3 thermostats"), std::string::npos) << out.str();
  place(beside);
  // Once a copy exists under the app folder's templates, it is chosen over the older place.
  EXPECT_EQ(default_template(env), beside.string());
}

TEST_F(BulkCli, Ask) {
  std::ostringstream out;
  term.lines = {"  客厅  "};
  // The answer is trimmed; at the end of input the default is returned, and an empty default
  // prints no brackets.
  EXPECT_EQ(ask(term, out, "房间", "1"), "客厅");
  EXPECT_EQ(ask(term, out, "房间", "1"), "1");  // end of input
  EXPECT_EQ(ask(term, out, "名字", ""), "");
  EXPECT_EQ(out.str(), "房间 [1]: 房间 [1]: 名字: ");
}

}  // namespace
}  // namespace klimora::climate_bulk_add
