/*
 * Runs run_native and zone_count against a FakeHost that serves the four documents and one
 * schedule file per load through a real controller::Processor, then checks the exit status, both
 * output streams, the local directory and what changed on the host. The NativeCli fixture gives
 * each test a fresh temporary app directory, takes the default template from the source tree and
 * fixes the stamp, so backup names and printed times are predictable. Each test builds its own
 * host, because the host records its links, and the run helper fills in the host address and
 * password.
 */
#include "native_build/native_cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/fault_stream.h"
#include "controller/backup.h"
#include "controller/paths.h"
#include "controller/writer_lock.h"
#include "controller/schedules.h"
#include "testing/stand_in.h"
#include "json/graph.h"
#include "controller/zone_count.h"
#include "native_build/handover_sheet.h"
#include "native_build/test_fixtures.h"

namespace klimora::native_build {
namespace {

namespace fs = std::filesystem;

namespace t = controller::testing;

// The stand-in processor holding the four documents, and a schedule file for
// every load they hold, reached through a Processor as the program does.
class FakeHost : public t::StandIn {
 public:
  // Each load with an integer ID gets a schedule file whose contents name that ID. Loads without
  // one get none. schedules_before snapshots the files, so the apply test can tell newly added
  // schedules from untouched ones.
  explicit FakeHost(const json::Value& docs) : StandIn(false), proc(*this, controller::NATIVE_GREETING_WAIT_S) {
    proc.login("10.0.0.5", "hello", "secret-pw");
    std::map<std::string, std::string> f;
    f[controller::CLIMATE] = testing::dump(*docs.find("ClimateSystem.cfg"));
    f[controller::DEVICES] = testing::dump(*docs.find("Devices.cfg"));
    f[controller::SYSTEM] = testing::dump(*docs.find("SystemConfig.cfg"));
    f[controller::LOCATIONS] = testing::dump(*docs.find("Locations.json"));
    set_files(f);
    json::for_each_record(docs.find("ClimateSystem.cfg")->find("loads"), [&](std::string_view, const json::Value& l) {
      if (const json::Value* id = l.find("ID"); id && id->is_int())
        write(controller::schedule_path(id->as_int()), "events of " + std::to_string(id->as_int()));
    });
    schedules_before = schedules();
  }
  // The documents whose bytes changed, in the order of the write.
  std::vector<std::string> uploads() const {
    // A test can check both which documents changed and their write order: the apply test expects
    // climate, devices, system, locations.
    return changed({controller::CLIMATE, controller::DEVICES, controller::SYSTEM, controller::LOCATIONS});
  }
  // Counts logins. The sheet test clears logins after its apply run, so this counts only the
  // sheet's own link.
  int opens() const { return static_cast<int>(logins.size()); }
  bool open_now() const { return links_open() > 0; }
  // Reading this document drops the link.
  void drop_link_at(const std::string& path) { rules = {t::fault_at(t::FXP_OPEN, path, 0, t::Fault::Cut)}; }

  // Declared before schedules_before, so it is built before the constructor body reads files
  // through it.
  controller::Processor proc;
  std::map<std::string, std::string> schedules_before;
};

struct RunResult {
  int status;
  std::string out, err;
};

class NativeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's own buffer. On
    // failure, ASSERT_NE ends SetUp before dir is set.
    std::string tmpl = (fs::temp_directory_path() / "klimora-native-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    // Without KLIMORA_SOURCE_DIR, the template is looked up relative to the current directory, so
    // the tests depend on where they are started.
    tpl_path = std::string(std::getenv("KLIMORA_SOURCE_DIR") ? std::getenv("KLIMORA_SOURCE_DIR") : ".") +
               "/resources/templates/bacnet-native/template.json";
  }
  // This also removes backups, dry-run folders and the writer lock, so no test sees another test's
  // files.
  void TearDown() override { fs::remove_all(dir); }

  // The options are taken by value so host and password can be filled in here. The fixed stamp
  // yields the backup folder _bak_native_20260101-120000 and the time 2026-01-01 12:00:00 that the
  // backup and sheet tests expect.
  RunResult run(NativeOptions o, FakeHost& host) {
    std::ostringstream out, err;
    NativeRunEnv env{dir.string(), tpl_path, "20260101-120000", out, err};
    o.host = "10.0.0.5";
    o.password = "secret-pw";
    int status = run_native(o, host.proc, env);
    // Every run, whatever its outcome, must leave the password out of the normal output.
    EXPECT_EQ(out.str().find("secret-pw"), std::string::npos);
    return {status, out.str(), err.str()};
  }

  fs::path dir;
  std::string tpl_path;
};

// 16 zones over 3 rooms is 5 each with remainder 1, so the first room gets 6. 2 over 3 is 0 each
// with remainder 2, so the first two rooms get 1.
TEST_F(NativeCli, SpreadGivesTheFirstRoomsOneMore) {
  EXPECT_EQ(spread(16, 3), (std::vector<int64_t>{6, 5, 5}));
  EXPECT_EQ(spread(2, 3), (std::vector<int64_t>{1, 1, 0}));
}

// --zones as typed: malformed text is a bad option; a count outside
// 1..MAX_ZONES ends the run with the console's words, the too-large one
// showing the count exactly as typed, also beyond 64 bits.
TEST_F(NativeCli, ZoneCountAsTyped) {
  // All counts of zero or below, however large in magnitude, share this one refusal text.
  const std::string none = controller::zones_not_positive().text();
  // Surrounding spaces, a plus sign and leading zeros are accepted. These cases accept 41842 and
  // refuse 41843, and a count too large for int64 still counts as well formed, with the refusal
  // quoting the typed text.
  struct Case {
    const char* typed;
    bool well_formed;
    int64_t zones;
    std::string refusal;
  } cases[] = {
      {"16", true, 16, ""},
      {" +041842 ", true, 41842, ""},
      {"41843", true, 41843, controller::too_many_zones("41843").text()},
      {"1000000000000000", true, 1000000000000000, controller::too_many_zones("1000000000000000").text()},
      {"9223372036854775807", true, INT64_MAX, controller::too_many_zones("9223372036854775807").text()},
      {"99999999999999999999", true, 0, controller::too_many_zones("99999999999999999999").text()},
      {"0", true, 0, none},
      {"-3", true, 0, none},
      {"-99999999999999999999", true, 0, none},
      {"many", false, 0, ""},
      {"1e3", false, 0, ""},
      {"", false, 0, ""},
      {"-", false, 0, ""},
  };
  for (const auto& c : cases) {
    ZoneCount z = zone_count(c.typed);
    EXPECT_EQ(z.well_formed, c.well_formed) << c.typed;
    EXPECT_EQ(z.refusal, c.refusal) << c.typed;
    // The parsed count is compared only when the case expects a nonzero value, because overflowing
    // and non-positive inputs leave zones unpinned.
    if (c.well_formed && c.zones) {
      EXPECT_EQ(z.zones, c.zones) << c.typed;
    }
  }
}

TEST_F(NativeCli, AZoneCountOutsideTheBoundEndsTheRunBeforeAnyLink) {
  // Covers zero, a negative count, one past the bound and a count far past it. A fresh host each
  // time keeps opens() at zero unless the run itself logs in.
  for (int64_t zones : {int64_t{0}, int64_t{-1}, controller::MAX_ZONES + 1, int64_t{1000000000000000}}) {
    FakeHost host(testing::sample_docs("home"));
    NativeOptions o;
    o.zones = zones;
    o.dry_run = (dir / "dry").string();
    RunResult r = run(o, host);
    EXPECT_EQ(r.status, 1) << zones;
    EXPECT_EQ(r.err, controller::zone_count_refusal(zones)->text() + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(host.opens(), 0);
    // Not even the dry-run folder or a lock may appear, since the refusal comes before any
    // reading.
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

TEST_F(NativeCli, WithoutApplyItPrintsThePlanAndChangesNothing) {
  FakeHost host(testing::sample_docs("home"));
  NativeOptions o;
  o.zones = 2;
  // Spaces and the empty item between the commas are skipped, leaving three rooms. Spreading 2
  // zones over them gives 1, 1, 0, as the printed room line shows.
  o.rooms = "52001, 52002,,52003";
  RunResult r = run(o, host);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("模板：本地 " + tpl_path + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("房间：客厅(1), 餐厅(1), 厨房(0)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("新增 1 台\n"), std::string::npos);
  EXPECT_NE(r.out.find("区    设备号      负载号      房间       对象基址       名称"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (已存在)\n"), std::string::npos);
  EXPECT_NE(r.out.find("校验通过：$id 无重复，$ref 全部可解析\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n只生成不写入。加 --apply --yes 才会写回主机。\n"), std::string::npos);
  EXPECT_TRUE(host.uploads().empty());
  // A plan-only run uses exactly one link, for reading.
  EXPECT_EQ(host.opens(), 1);
}

TEST_F(NativeCli, DryRunWritesTheFourFilesLocallyOnly) {
  FakeHost host(testing::sample_docs("home"));
  NativeOptions o;
  o.zones = 4;
  // Two levels that do not exist yet: the run must create the parent folders.
  o.dry_run = (dir / "out" / "deep").string();
  RunResult r = run(o, host);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"ClimateSystem.cfg", "Devices.cfg", "SystemConfig.cfg", "Locations.json"}) {
    fs::path f = fs::path(*o.dry_run) / name;
    EXPECT_TRUE(fs::exists(f)) << name;
    // The byte count printed for each file must equal its size on disk.
    EXPECT_NE(r.out.find("写出 " + f.string() + "  (" + std::to_string(fs::file_size(f)) + " 字节)"), std::string::npos);
  }
  EXPECT_TRUE(host.uploads().empty());
  // Compares every file, schedules included, with the host's starting contents.
  EXPECT_EQ(host.files(), host.original);
}

// The documents are read on a thread of their own while earlier ones are
// parsed: a read that fails, or a document that does not parse, still ends
// the run with that error, the link closed and nothing written.
TEST_F(NativeCli, AFailedReadOrParseEndsTheRunWithTheLinkClosed) {
  struct Case {
    std::string path;
    bool drop_link;  // else the document is not JSON
    std::string error;
  } cases[] = {
      {controller::CLIMATE, true, ""},
      {controller::LOCATIONS, true, ""},
      {controller::CLIMATE, false, "Expecting"},
      {controller::SYSTEM, false, "Expecting"},
  };
  // The dropped-link cases expect the empty string, which find matches at position 0, so any
  // exception message passes for them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.drop_link ? " dropped" : " malformed"));
    FakeHost host(testing::sample_docs("home"));
    if (c.drop_link) {
      host.drop_link_at(c.path);
    } else {
      auto f = host.files();
      // Truncated JSON, so the parser fails partway through the document.
      f[c.path] = "{\"cut\": ";
      host.set_files(f);
    }
    NativeOptions o;
    o.zones = 16;
    o.dry_run = (dir / "dry").string();
    try {
      run(o, host);
      ADD_FAILURE() << "the run went on";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // Even when the exception comes from the reading thread or the parser, the link must be closed
    // and neither the dry-run folder nor host files may change.
    EXPECT_FALSE(host.open_now());
    EXPECT_FALSE(fs::exists(dir / "dry"));
    EXPECT_EQ(host.files(), host.original);
  }
}

// Refused before any backup or link. zones keeps its default of 16.
TEST_F(NativeCli, ApplyWithoutYesLeavesNoBackup) {
  FakeHost host(testing::sample_docs("home"));
  NativeOptions o;
  o.apply = true;
  RunResult r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "--apply 需要同时给 --yes\n");
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(host.uploads().empty());
}

TEST_F(NativeCli, ApplyBacksUpThenReplacesTheFourFilesAndWritesSchedules) {
  FakeHost host(testing::sample_docs("home"));
  NativeOptions o;
  o.zones = 3;
  o.apply = o.yes = true;
  RunResult r = run(o, host);
  ASSERT_EQ(r.status, 0) << r.err;
  // The folder name is the fixed prefix followed by the stamp.
  fs::path bak = dir / "_bak_native_20260101-120000";
  std::ifstream in(bak / "Devices.cfg", std::ios::binary);
  std::stringstream saved;
  saved << in.rdbuf();
  EXPECT_EQ(saved.str(), host.original.at(controller::DEVICES));
  EXPECT_NE(r.out.find("原文件已备份到 " + bak.string() + "\n"), std::string::npos);
  // The backup opens again as the four documents as read, with its processor.
  const controller::OpenedBackup opened = controller::open_backup(bak);
  EXPECT_EQ(opened.layout, "native");
  EXPECT_EQ(opened.time, "2026-01-01 12:00:00");
  EXPECT_EQ(opened.processor.fingerprint, "SHA256:stand-in-key");
  // CONFIG_FILES pairs each backup name with its host path. Every backed-up document must match
  // the original bytes at that path.
  for (const auto& f : controller::CONFIG_FILES) EXPECT_EQ(opened.documents.at(f.name), host.original.at(f.path)) << f.name;
  EXPECT_EQ(host.uploads(), (std::vector<std::string>{controller::CLIMATE, controller::DEVICES, controller::SYSTEM, controller::LOCATIONS}));
  EXPECT_NE(r.out.find("已写入 " + std::string(controller::CLIMATE) + "  (" +
                       std::to_string(host.files().at(controller::CLIMATE).size()) + " 字节)\n"),
            std::string::npos);
  EXPECT_EQ(host.schedules().size(), host.schedules_before.size() + 2);
  for (const auto& [name, bytes] : host.schedules_before) EXPECT_EQ(host.schedules().at(name), bytes) << name;
  EXPECT_NE(r.out.find("已写入 2 个计划文件（ClimateScheduler_*.dat）\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n写入完成。**必须重启 CP4-R** 才会加载。\n"), std::string::npos);
  // Two links: one reads, one writes. Both are closed once the run ends.
  EXPECT_EQ(host.opens(), 2);
  EXPECT_FALSE(host.open_now());

  // The written processor plans to nothing new.
  FakeHost again(testing::sample_docs("home"));
  // Planning again on the written files with the same count adds no device, so a repeated apply
  // changes nothing new.
  again.set_files(host.files());
  NativeOptions o2;
  o2.zones = 3;
  RunResult r2 = run(o2, again);
  EXPECT_NE(r2.out.find("新增 0 台\n"), std::string::npos);
}

TEST_F(NativeCli, APlanWithProblemsIsWrittenNowhere) {
  json::Value docs = testing::sample_docs("home");
  // Without device -8 the plan fails its checks: the warning goes to the normal output, the
  // refusal to the error output, and the dry run is not written.
  docs.find("Devices.cfg")->find("devices")->as_object().erase("-8");
  FakeHost host(docs);
  NativeOptions o;
  o.zones = 2;
  o.dry_run = (dir / "dry").string();
  RunResult r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("!! 这台 CH 上还没有 Internal BACnet Gateway（-8）。"), std::string::npos);
  EXPECT_EQ(r.err, "校验不通过，未写入\n");
  EXPECT_FALSE(fs::exists(dir / "dry"));
}

// Neither id is a room the processor has, so no room is left and the run ends.
TEST_F(NativeCli, RoomChoice) {
  FakeHost host(testing::sample_docs("home"));
  NativeOptions o;
  o.rooms = "4242,999";
  RunResult r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "找不到可用房间\n");

  // The same host is reused. The first run failed before writing anything, so its files are
  // unchanged. With rooms left empty, neither of these two strings may appear in the output.
  NativeOptions all;
  all.zones = 30;
  RunResult r2 = run(all, host);
  EXPECT_EQ(r2.out.find("全屋("), std::string::npos);
  EXPECT_EQ(r2.out.find(" 1001 "), std::string::npos);
}

TEST_F(NativeCli, WithoutALocalTemplateItCapturesOneFromTheProcessor) {
  FakeHost host(testing::sample_docs("home"));
  // A template path that does not exist. Without template_dev the run refuses; with it, the run
  // builds the template from that device on the host.
  tpl_path = (dir / "missing.json").string();
  NativeOptions o;
  o.zones = 2;
  RunResult r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "本地没有模板文件，请给 --template-dev 指定主机上已配好的那台\n");

  o.template_dev = 52061;
  RunResult r2 = run(o, host);
  EXPECT_EQ(r2.status, 0) << r2.err << r2.out;
  EXPECT_NE(r2.out.find("用主机上设备 52061 就地取材当模板\n"), std::string::npos);
  EXPECT_NE(r2.out.find("模板：主机设备 52061\n"), std::string::npos);
}

TEST_F(NativeCli, AFailedWriteSaysWhatWasPutBackAndKeepsTheBackup) {
  FakeHost host(testing::sample_docs("home"));
  // The second link writes; the first only reads.
  host.rules = {nullptr, t::fault_at(t::FXP_OPEN, "Devices.cfg.wbtmp", 0, t::Fault::Refuse)};
  NativeOptions o;
  o.zones = 3;
  o.apply = o.yes = true;
  RunResult r = run(o, host);
  EXPECT_EQ(r.status, 1);
  // An rfind at position 0 equal to 0 is a starts-with check.
  EXPECT_EQ(r.err.rfind("写入 Devices.cfg 失败（", 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with("）。已改回原样：ClimateSystem.cfg。没有动过：Devices.cfg、"
                              "SystemConfig.cfg、Locations.json。处理器上的配置和写入前一样。原文件备份在 " +
                              (dir / "_bak_native_20260101-120000").string() + "\n"))
      << r.err;
  EXPECT_EQ(host.files(), host.original);
  EXPECT_EQ(r.out.find("写入完成"), std::string::npos);
  EXPECT_EQ(r.out.find("已写入 "), std::string::npos);
}

TEST_F(NativeCli, ATemplateFileThatCannotBeReadIsNotTakenForMissing) {
  FakeHost host(testing::sample_docs("home"));
  // A folder exists but cannot be read as a template. The run must report that, not treat the
  // template as missing and quietly fall back to template_dev.
  tpl_path = dir.string();  // there, but a folder
  NativeOptions o;
  o.zones = 2;
  o.template_dev = 52061;  // would otherwise capture one silently
  RunResult r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "模板文件 " + dir.string() + " 存在，但读不出来（不是普通文件），请检查它的权限或换一个文件\n");
  EXPECT_EQ(r.out.find("就地取材"), std::string::npos);
}

TEST_F(NativeCli, ADamagedDocumentIsNeverPlannedOrWritten) {
  FakeHost host(testing::sample_docs("home"));
  auto files = host.files();
  std::string& dev = files[controller::DEVICES];
  // 8 is the length of the "name":" prefix, so the invalid bytes go at the start of the first
  // name's value, and the message must name that same byte offset.
  size_t at = dev.find("\"name\":\"") + 8;
  dev.insert(at, "\xff\xfe\xc0\xaf ");
  host.set_files(files);
  NativeOptions o;
  o.zones = 3;
  o.apply = o.yes = true;
  RunResult r = run(o, host);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("!! Devices.cfg 从第 " + std::to_string(at) + " 字节起有不是 UTF-8 的字节", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "校验不通过，未写入\n");
  EXPECT_TRUE(host.uploads().empty());
  // Even with --apply --yes, the check fails before a backup is made.
  EXPECT_TRUE(fs::is_empty(dir));  // not even a backup
}

// --sheet after a 16-zone write: one link, two documents read, nothing
// written or backed up; a row per object, bound as the written climate
// document says.
TEST_F(NativeCli, SheetWritesTheCsvOfTheWrittenProcessorAndNothingElse) {
  FakeHost host(testing::sample_docs("home"));
  NativeOptions o;
  o.zones = 16;
  o.apply = o.yes = true;
  ASSERT_EQ(run(o, host).status, 0);
  fs::remove_all(dir / "_bak_native_20260101-120000");
  fs::remove_all(dir / controller::LOCK_DIR);  // the write's lock, not the sheet's
  const auto written = host.files();
  host.set_files(written);
  // Clears the logins, so opens() counts only the sheet's link.
  host.logins.clear();

  NativeOptions s;
  s.sheet = (dir / "交付单.csv").string();
  RunResult r = run(s, host);
  ASSERT_EQ(r.status, 0) << r.err;
  // 112 objects are 16 zones of 7 objects each.
  EXPECT_EQ(r.out, "交付单已写出 " + *s.sheet + "（16 个区，112 个对象）\n");
  EXPECT_EQ(host.opens(), 1);
  EXPECT_FALSE(host.open_now());
  EXPECT_TRUE(host.uploads().empty());
  EXPECT_EQ(host.files(), written);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  std::ifstream in(*s.sheet, std::ios::binary);
  std::stringstream csv;
  csv << in.rdbuf();
  const json::Value climate = testing::parse(written.at(controller::CLIMATE));
  const std::string expected = sheet_csv(
      handover_sheet(climate, testing::parse(written.at(controller::LOCATIONS)), "10.0.0.5:22", "2026-01-01 12:00:00"));
  EXPECT_EQ(csv.str(), expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 1 + 16 * 7);
  EXPECT_NE(expected.find(",11601,AI 模拟输入,当前温度 (1),10.0.0.5:22,2026-01-01 12:00:00\r\n"), std::string::npos);
  EXPECT_NE(expected.find(",11607,MSV 多态值,开关 (81/82),"), std::string::npos);
}

TEST_F(NativeCli, SheetRefusesToBeMixedWithAWriteAndReadsNothing) {
  // Pass 0 mixes --sheet with --apply --yes, pass 1 with --dry-run. Both are refused before any
  // link or local file.
  for (int which = 0; which < 2; ++which) {
    FakeHost host(testing::sample_docs("home"));
    NativeOptions o;
    o.sheet = (dir / "s.csv").string();
    if (which == 0) o.apply = o.yes = true;
    else o.dry_run = (dir / "dry").string();
    RunResult r = run(o, host);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "--sheet 只读取主机，不能和 --apply 或 --dry-run 一起用\n");
    EXPECT_EQ(host.opens(), 0);
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
}  // namespace klimora::native_build
