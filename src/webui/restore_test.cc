// Undoing a write against the stand-in processor: the backup apply keeps,
// the list, and restores that go through, are refused, or fail part-way.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "common/fail.h"
#include "controller/backup.h"
#include "controller/paths.h"
#include "json/json.h"
#include "webui/api.h"
#include "controller/sha256.h"
#include "webui/stand_in_test.h"

namespace klimora::webui {
namespace {

namespace fs = std::filesystem;
namespace t = controller::testing;
using controller::sha256_hex;
using namespace testing;

// The path of the schedule file that `proc` holds for one load id.
std::string schedule(int64_t load) { return std::string(controller::SCHEDULE_DIR) + "/ClimateScheduler_" + std::to_string(load) + ".dat"; }

class RestoreTest : public ::testing::Test {
 protected:
  // The processor's files are recorded before any connect, so later checks can compare against the
  // untouched state.
  RestoreTest() : console(console_settings(), proc, clock) {
    for (const auto& f : FILES) before[f] = proc.read(f);
  }
  ConsoleSettings console_settings() const {
    ConsoleSettings s;
    s.dirs.resources = env_or("KLIMORA_SOURCE_DIR", ".") + std::string("/resources");
    s.dirs.app = app.str();
    return s;
  }
  // Each call goes through `as_page`, so it carries what the page would send with the body.
  json::Value op(json::Value (*fn)(Console&, const json::Value&), const std::string& body = "{}") {
    return fn(console, as_page(console, json::parse(body)));
  }
  void connect() { op(api_connect, R"({"host":"10.0.0.9","user":"admin","password":"pw"})"); }
  // Connects, previews two more zones and applies; returns the new loads.
  std::vector<int64_t> apply_two_zones() {
    connect();
    // Three zones as one plus two; rows that do not exist yet are the loads the apply adds, two of
    // them.
    json::Value p = op(api_preview, R"({"zones":3,"rooms":[{"id":52001,"count":1},{"id":52002,"count":2}]})");
    std::vector<int64_t> loads;
    for (const auto& r : p.find("rows")->as_array())
      if (!r.find("exists")->as_bool()) loads.push_back(r.find("load_id")->as_int());
    op(api_apply);
    return loads;
  }
  json::Array backups() { return op(api_backups).find("backups")->as_array(); }
  // Returns the refusal text, and fails the test when the restore goes through instead of
  // throwing.
  std::string restore_error(const std::string& id) {
    try {
      op(api_restore, json::dump_json(json::Value(json::Object{{"id", json::Value(id)}})));
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the restore went through";
    return "";
  }
  std::map<std::string, std::string> files_now() {
    std::map<std::string, std::string> m;
    for (const auto& f : FILES) m[f] = proc.read(f);
    return m;
  }
  // Each reboot shows up as one REBOOT command sent to `proc`.
  size_t reboots() const { return static_cast<size_t>(std::count(proc.commands.begin(), proc.commands.end(), "REBOOT")); }

  // The console is built from `app`, `proc` and `clock`, so those members must stay declared
  // before it.
  t::TempDir app;
  StandIn proc;
  StepClock clock;
  Console console;
  std::map<std::string, std::string> before;
};

// A backup records its files' sizes and zone counts, going from 1 zone to 3. Restoring it brings
// the files back byte for byte and reboots a second time.
TEST_F(RestoreTest, ApplyKeepsABackupAndARestoreUndoesIt) {
  auto loads = apply_two_zones();
  ASSERT_EQ(loads.size(), 2u);
  auto applied = files_now();
  json::Array list = backups();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].find("files")->as_object().size(), 4u);
  EXPECT_EQ(list[0].find("files")->find("Devices.cfg")->as_int(), static_cast<int64_t>(before[controller::DEVICES].size()));
  EXPECT_EQ(list[0].find("zones_before")->as_int(), 1);
  EXPECT_EQ(list[0].find("zones_after")->as_int(), 3);
  std::string id(list[0].find("id")->as_string());

  // Until the operator connects again the session has no link to write with.
  EXPECT_EQ(restore_error(id), "这次连接已经写入过并让 CH 重启了，请重新连接 CH 后再恢复");
  connect();
  json::Value r = op(api_restore, R"({"id":")" + id + R"("})");
  EXPECT_TRUE(r.find("rebooted")->as_bool());
  EXPECT_EQ(r.find("zones")->as_int(), 1);
  // Two schedule files go, one for each load the apply created.
  EXPECT_EQ(r.find("schedules_removed")->as_int(), 2);
  EXPECT_EQ(files_now(), before);
  for (int64_t load : loads) EXPECT_FALSE(fs::exists(proc.path(schedule(load)))) << load;
  // Load 52062's file is not among any backup's created schedules, so it stays.
  EXPECT_TRUE(fs::exists(proc.path(schedule(52062))));  // the first zone's, with its events
  EXPECT_EQ(reboots(), 2u);

  // The restore kept its own backup: undoing it brings the write back,
  // schedule files included.
  list = backups();
  // The newest backup comes first: the restore kept one of its own, which starts from the applied
  // 3 zones.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].find("kind")->as_string(), "restore");
  EXPECT_EQ(list[0].find("zones_before")->as_int(), 3);
  connect();
  op(api_restore, R"({"id":")" + std::string(list[0].find("id")->as_string()) + R"("})");
  EXPECT_EQ(files_now(), applied);
  for (int64_t load : loads) EXPECT_TRUE(fs::exists(proc.path(schedule(load)))) << load;
}

// Two writes, then the backup from before the first restored: the schedule
// files of both writes go, the processor's own stay.
TEST_F(RestoreTest, ARestoreAcrossSeveralWritesRemovesEveryWritesScheduleFiles) {
  // Two applies add two new loads each. The restore uses the oldest backup, which is
  // `list.back()`.
  auto first = apply_two_zones();
  connect();
  json::Value p = op(api_preview, R"({"zones":5,"rooms":[{"id":52001,"count":1},{"id":52002,"count":4}]})");
  std::vector<int64_t> second;
  for (const auto& r : p.find("rows")->as_array())
    if (!r.find("exists")->as_bool()) second.push_back(r.find("load_id")->as_int());
  ASSERT_EQ(second.size(), 2u);
  op(api_apply);
  json::Array list = backups();
  ASSERT_EQ(list.size(), 2u);
  connect();
  json::Value r = op(api_restore, R"({"id":")" + std::string(list.back().find("id")->as_string()) + R"("})");
  // Four removed, because the created names are gathered from every backup, not only the chosen
  // one.
  EXPECT_EQ(r.find("schedules_removed")->as_int(), 4);
  EXPECT_EQ(files_now(), before);
  for (int64_t load : first) EXPECT_FALSE(fs::exists(proc.path(schedule(load)))) << load;
  for (int64_t load : second) EXPECT_FALSE(fs::exists(proc.path(schedule(load)))) << load;
  EXPECT_TRUE(fs::exists(proc.path(schedule(52062))));
}

TEST_F(RestoreTest, WithoutABackupNothingIsWritten) {
  // A plain file where the backup folder belongs makes keeping the backup fail, so the apply stops
  // before writing anything and never reboots.
  t::spit(app.path() / controller::CONSOLE_BACKUP_DIR, "a file where the folder should be");
  connect();
  op(api_preview, R"({"zones":2,"rooms":[{"id":52001,"count":2}]})");
  std::string e;
  try {
    op(api_apply);
  } catch (const common::Fail& f) {
    e = f.what();
  }
  EXPECT_EQ(e.rfind("写入前的备份没能保存（", 0), 0u) << e;
  EXPECT_NE(e.find("这次没有写入，CH 一个字节都没动"), std::string::npos) << e;
  EXPECT_EQ(files_now(), before);
  EXPECT_EQ(reboots(), 0u);
}

// Each refusal leaves the applied files as they are. Only the apply's reboot is ever counted.
TEST_F(RestoreTest, RefusedRestoresWriteNothing) {
  apply_two_zones();
  std::string id(backups()[0].find("id")->as_string());
  // The folder where this processor's backups are kept, located by its host and host key.
  fs::path folder = controller::BackupStore(app.path() / controller::CONSOLE_BACKUP_DIR).folder_of(controller::processor_of("10.0.0.9", "SHA256:stand-in-key"));
  auto applied = files_now();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* text;
  } cases[] = {
      {"no id", [] {}, "请先在写入记录里选一份要恢复的"},
      {"a path for an id", [] {}, "没有这份写入记录"},
      {"a file of the backup changed", [&] { t::spit(folder / id / "Devices.cfg", "{}"); }, "Devices.cfg 和记下的校验值"},
      {"the processor shows another host key", [&] { proc.fingerprint = "SHA256:replaced-box"; }, "上另一台 CH 的：它的主机密钥"},
  };
  // Ids pair with `cases` by position. An arranged change stays in place for every case after it.
  std::string ids[] = {"", "../" + id, id, id};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].arrange();
    connect();
    EXPECT_NE(restore_error(ids[i]).find(cases[i].text), std::string::npos);
    EXPECT_EQ(files_now(), applied);
  }
  EXPECT_EQ(reboots(), 1u);
}

// A backup whose files were replaced along with their manifest's sums
// passes the sums but not the checks a processor's files pass at connect:
// nothing is written and the processor is not rebooted.
TEST_F(RestoreTest, ABackupWhoseDocumentsAreUnfitIsNotRestored) {
  // The manifest's size and sum are rewritten to match each bad Devices.cfg, so only the document
  // checks can refuse it.
  apply_two_zones();
  std::string id(backups()[0].find("id")->as_string());
  fs::path folder = controller::BackupStore(app.path() / controller::CONSOLE_BACKUP_DIR).folder_of(controller::processor_of("10.0.0.9", "SHA256:stand-in-key"));
  const std::string manifest = t::slurp(folder / id / controller::BACKUP_MANIFEST);
  const std::string devices = t::slurp(folder / id / "Devices.cfg");
  auto applied = files_now();
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"[]", "Devices.cfg 已损坏：内容不是一份配置（应是一个 JSON 对象）"},
      {"\"text\"", "Devices.cfg 已损坏：内容不是一份配置（应是一个 JSON 对象）"},
      {"{\"devices\": ", "Devices.cfg 已损坏：不是完整的 JSON（"},
      {"{\"a\": \"\xff\"}", "Devices.cfg 从第 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each case starts again from the manifest as it was saved.
    json::Value m = json::parse(manifest);
    for (auto& f : m["files"].as_array())
      if (f.find("name")->as_string() == "Devices.cfg") {
        f["size"] = json::Value(static_cast<int64_t>(std::strlen(c.bytes)));
        f["sha256"] = json::Value(sha256_hex(c.bytes));
      }
    t::spit(folder / id / controller::BACKUP_MANIFEST, json::dump_json(m));
    t::spit(folder / id / "Devices.cfg", c.bytes);
    connect();
    const std::string e = restore_error(id);
    EXPECT_NE(e.find(c.text), std::string::npos) << e;
    EXPECT_NE(e.find("这次没有恢复任何东西，一个字节都没动"), std::string::npos) << e;
    EXPECT_EQ(files_now(), applied);
  }
  EXPECT_EQ(reboots(), 1u);
  // The backup is put back as it was before the test ends.
  t::spit(folder / id / controller::BACKUP_MANIFEST, manifest);
  t::spit(folder / id / "Devices.cfg", devices);
}

TEST_F(RestoreTest, ARestoreCutOffMidWriteIsPutBack) {
  apply_two_zones();
  std::string id(backups()[0].find("id")->as_string());
  auto applied = files_now();
  // File channels: the apply's, its reboot's, then the restore's session.
  proc.rules = {nullptr, nullptr,
                t::fault_at(t::FXP_EXTENDED, "/SystemConfig.cfg", 0, t::Fault::Cut, "posix-rename@openssh.com")};
  connect();
  std::string e = restore_error(id);
  EXPECT_EQ(e.find("写入 SystemConfig.cfg 失败（"), 0u) << e;
  // The three files already written are put back, Locations.json was never touched, and no reboot
  // follows.
  EXPECT_NE(e.find("CH 没有重启。已改回原样：ClimateSystem.cfg、Devices.cfg、SystemConfig.cfg。没有动过：Locations.json。"),
            std::string::npos)
      << e;
  EXPECT_EQ(files_now(), applied);
  EXPECT_EQ(reboots(), 1u);
}

}  // namespace
}  // namespace klimora::webui
