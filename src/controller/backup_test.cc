// The backups on a temporary program directory: SHA-256 against known
// vectors; the console's store (whole backups listed per processor, refusals
// of ids, processors and damaged files, the retention that keeps the first
// backup); every program's layout written and opened again, and every bad
// backup refused by the reader.
#include "controller/backup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "common/fail.h"
#include "common/files.h"
#include "common/process.h"
#include "common/wall_clock.h"
#include "controller/paths.h"
#include "controller/sha256.h"
#include "json/json.h"
#include "testing/test_support.h"

namespace klimora::controller {
namespace {

namespace fs = std::filesystem;
namespace t = controller::testing;

TEST(Sha256, KnownVectors) {
  struct {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in.size();
}

const ProcessorId HOME{"10.0.0.9:22", "SHA256:home"};

// Fixture for the console store: `store` is rooted at `dir/backups`, which does not exist until a
// write makes it, and `raw` is the four documents every backup in these tests holds.
class BackupStoreTest : public ::testing::Test {
 protected:
  BackupStoreTest() : store(dir.path() / "backups") {
    // The documents cover a byte that is not UTF-8, an empty file and multi-byte text, so a
    // byte-for-byte round trip covers each. `Devices.cfg` is 4 bytes, which the size check in the
    // first test relies on.
    raw = {{"ClimateSystem.cfg", "{\"a\":1}"}, {"Devices.cfg", "dev\xff"}, {"SystemConfig.cfg", ""},
           {"Locations.json", "{\"Locations\":[{\"Name\":\"客厅\"}]}"}};
  }
  // Builds a console "apply" request (1 zone before, 3 after). `r.raw` points at the fixture's own
  // map, so the documents outlive the request.
  Backup write(double epoch, const ProcessorId& p = HOME, std::vector<std::string> created = {}) {
    BackupRequest r;
    r.kind = "apply";
    r.processor = p;
    r.epoch = epoch;
    r.zones_before = 1;
    r.zones_after = 3;
    r.raw = &raw;
    r.created_schedules = std::move(created);
    return store.write(r);
  }
  // Returns the Fail text, or records a failure and returns "" when the load succeeds. A later
  // `find` on "" then yields npos, so the caller's check fails as well.
  std::string load_error(const ProcessorId& p, const std::string& id) {
    try {
      store.load(p, id);
    } catch (const common::Fail& f) {
      return f.what();
    }
    ADD_FAILURE() << "loaded " << id;
    return "";
  }

  // Declared before `store` on purpose: members are built in declaration order, and the store's
  // constructor reads `dir.path()`.
  t::TempDir dir;
  BackupStore store;
  DocumentBytes raw;
};

// 1.8e9 and 1.8e9 + 0.5 fall in the same second, yet they must get different ids. Newest first
// puts `second` at index 0 and `first` at index 1, whose second file is the 4-byte `Devices.cfg`.
TEST_F(BackupStoreTest, AWrittenBackupLoadsByteForByteAndListsNewestFirst) {
  Backup first = write(1.8e9, HOME, {"ClimateScheduler_52067.dat"});
  Backup second = write(1.8e9 + 0.5);  // the same second: another id
  EXPECT_NE(first.id, second.id);
  auto listed = store.list(HOME);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, second.id);
  EXPECT_EQ(listed[1].created_schedules, std::vector<std::string>{"ClimateScheduler_52067.dat"});
  EXPECT_EQ(listed[1].files[1].size, 4);
  EXPECT_EQ(listed[1].files[1].sha256, sha256_hex("dev\xff"));
  // `load` must give back the exact bytes of every document, compared as a whole map against what
  // was written.
  EXPECT_EQ(store.load(HOME, first.id).files, raw);
  // Nothing but the finished folders is left behind.
  for (const auto& e : fs::directory_iterator(store.folder_of(HOME)))
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

// A processor is the address and the host-key fingerprint together. Changing either one gives an
// empty list.
TEST_F(BackupStoreTest, AnotherProcessorsBackupsAreNeitherListedNorLoaded) {
  Backup b = write(1.8e9);
  const ProcessorId reset_box{"10.0.0.9:22", "SHA256:another-key"};  // same address, new host key
  EXPECT_TRUE(store.list(reset_box).empty());
  EXPECT_TRUE(store.list({"10.0.0.10:22", "SHA256:home"}).empty());
  // The same address with another host key: the address once, and the keys.
  std::string refused = load_error(reset_box, b.id);
  EXPECT_NE(refused.find("是 10.0.0.9:22 上另一台 CH 的：它的主机密钥（SHA256:home）和这台 CH 的（SHA256:another-key）不一样"),
            std::string::npos)
      << refused;
  // `find` equal to `rfind` means the address occurs exactly once in the refusal, while both
  // fingerprints appear in it.
  EXPECT_EQ(refused.find("10.0.0.9:22"), refused.rfind("10.0.0.9:22")) << refused;
  // Another address with the same key gets the text for an unknown id, not the key-mismatch text.
  EXPECT_NE(load_error({"10.0.0.10:22", "SHA256:home"}, b.id).find("没有这份写入记录"), std::string::npos);
}

// None of these ids is a folder name the store lists, so each gets the unknown-id text. This
// covers empty, "..", climbing, absolute, a longer name and a temporary-looking name.
TEST_F(BackupStoreTest, IdsThatAreNotAListedBackupAreRefused) {
  Backup b = write(1.8e9);
  // With the store at `dir/backups`, `folder_of(HOME)/../../elsewhere` resolves to
  // `dir/elsewhere`. It exists, so only matching against listed names keeps that id from loading.
  fs::create_directories(dir.path() / "elsewhere");
  for (std::string id : {std::string(""), std::string(".."), "../" + b.id, b.id + "/..", std::string("/etc"),
                         std::string("../../elsewhere"), b.id + "x", std::string(".writing-") + b.id})
    EXPECT_NE(load_error(HOME, id).find("没有这份写入记录"), std::string::npos) << id;
}

// Each case writes a fresh backup and damages one file: same size but changed, grown from 0 to 1
// byte, removed, replaced by a link, or enlarged to 2 GiB.
TEST_F(BackupStoreTest, ADamagedOrMissingFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* text;
  } cases[] = {
      {"changed", [](const fs::path& d) { t::spit(d / "Devices.cfg", "dev\xfe"); }, "Devices.cfg 和记下的校验值"},
      {"grown", [](const fs::path& d) { t::spit(d / "SystemConfig.cfg", " "); }, "SystemConfig.cfg 和记下的校验值"},
      {"missing", [](const fs::path& d) { fs::remove(d / "Locations.json"); }, "缺了 Locations.json"},
#ifndef _WIN32
      // A link to the same bytes elsewhere is not the stored file.
      {"a link", [](const fs::path& d) {
         // `d` is `dir/backups/<processor>/<id>`, so three `parent_path` calls reach `dir`. The
         // link then leads outside the store to the very same bytes.
         fs::rename(d / "Devices.cfg", d.parent_path().parent_path().parent_path() / "outside.cfg");
         fs::create_symlink(d.parent_path().parent_path().parent_path() / "outside.cfg", d / "Devices.cfg");
       }, "Devices.cfg 和记下的校验值"},
#endif
      // Refused by its size alone: two gigabytes are never read.
      {"swollen", [](const fs::path& d) { fs::resize_file(d / "ClimateSystem.cfg", 2ull << 30); },
       "ClimateSystem.cfg 和记下的校验值"},
  };
  // Every case writes at the same epoch; ids still differ, so earlier damaged backups do not
  // disturb the later loads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backup b = write(1.8e9);
    c.damage(store.folder_of(HOME) / b.id);
    EXPECT_NE(load_error(HOME, b.id).find(c.text), std::string::npos);
  }
}

// A backup folder, or a processor's folder, that is a link leads out of the
// store: it is neither listed nor loaded, whatever it holds.
TEST_F(BackupStoreTest, LinksInsideTheStoreAreNotFollowed) {
#ifdef _WIN32
  // `GTEST_SKIP` returns from the test body, so nothing below it runs on Windows.
  GTEST_SKIP() << "links need rights a Windows user seldom has";
#endif
  Backup b = write(1.8e9);
  fs::path folder = store.folder_of(HOME);
  // The moved folder is the genuine, undamaged backup. Any refusal therefore comes from the link
  // alone.
  fs::rename(folder / b.id, dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", folder / b.id);
  EXPECT_TRUE(store.list(HOME).empty());
  EXPECT_NE(load_error(HOME, b.id).find("没有这份写入记录"), std::string::npos);

  // The real folder is put back and the ASSERT proves it lists again. The next empty list is then
  // caused only by the processor's folder becoming a link.
  fs::remove(folder / b.id);
  fs::rename(dir.path() / "elsewhere", folder / b.id);
  ASSERT_EQ(store.list(HOME).size(), 1u);
  fs::rename(folder, dir.path() / "processor-elsewhere");
  fs::create_symlink(dir.path() / "processor-elsewhere", folder);
  EXPECT_TRUE(store.list(HOME).empty());
  EXPECT_NE(load_error(HOME, b.id).find("没有这份写入记录"), std::string::npos);
}

// The store holds the customer's configuration: folders 0700, files 0600,
// a store folder made earlier with a wider mode included.
TEST_F(BackupStoreTest, OnlyTheOwnerCanReadTheStore) {
#ifdef _WIN32
  GTEST_SKIP() << "the user's profile folder keeps the store private on Windows";
#endif
  // The root is made beforehand with 0755, so the write must narrow a folder that already exists,
  // not just create new ones private.
  fs::create_directories(dir.path() / "backups");
  fs::permissions(dir.path() / "backups", fs::perms(0755));
  Backup b = write(1.8e9);
  // Masks the permission bits down to the nine owner, group and other bits before comparing.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  EXPECT_EQ(mode(dir.path() / "backups"), 0700u);
  EXPECT_EQ(mode(store.folder_of(HOME)), 0700u);
  EXPECT_EQ(mode(store.folder_of(HOME) / b.id), 0700u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(store.folder_of(HOME) / b.id)) {
    EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    ++files;
  }
  // Five files: the four documents and `manifest.json`.
  EXPECT_EQ(files, 5u);
}

TEST_F(BackupStoreTest, AManifestNamingStrayScheduleFilesIsPassedOver) {
  Backup b = write(1.8e9, HOME, {"ClimateScheduler_1.dat"});
  fs::path m = store.folder_of(HOME) / b.id / BACKUP_MANIFEST;
  std::string text = t::slurp(m);
  // 22 is the length of "ClimateScheduler_1.dat": 17 characters of prefix, one digit and ".dat".
  // The name is swapped for a climbing path.
  text.replace(text.find("ClimateScheduler_1.dat"), 22, "../../Configuration/x");
  t::spit(m, text);
  // A manifest naming a created schedule that `is_schedule_file_name` rejects makes `list` pass
  // the whole backup over.
  EXPECT_TRUE(store.list(HOME).empty());
  EXPECT_FALSE(is_schedule_file_name("ClimateScheduler_.dat"));
  EXPECT_FALSE(is_schedule_file_name("ClimateScheduler_1/../2.dat"));
  EXPECT_TRUE(is_schedule_file_name("ClimateScheduler_52067.dat"));
}

// A regular file where the root folder belongs makes the write fail with `runtime_error`. The file
// must survive, neither removed nor replaced.
TEST_F(BackupStoreTest, ABackupThatCannotBeWrittenLeavesNothing) {
  t::spit(dir.path() / "backups", "a file where the folder should be");
  EXPECT_THROW(write(1.8e9), std::runtime_error);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "backups"));
}

// 23 writes an hour apart, pruning after each, leaves 20. These are `ids[0]` plus the 19 newest,
// `ids[4]`..`ids[22]`; `ids[1]` to `ids[3]` are gone.
TEST_F(BackupStoreTest, RetentionKeepsTheFirstAndTheNewestOthers) {
  std::vector<std::string> ids;
  for (int i = 0; i < 23; ++i) {
    ids.push_back(write(1.8e9 + 3600.0 * i).id);
    store.prune(HOME);
  }
  // Another processor's backup is written last. It must not count toward HOME's 20, and pruning
  // must not touch it.
  write(1.8e9, {"10.0.0.10:22", "SHA256:x"});  // another processor's are not counted
  auto kept = store.list(HOME);
  ASSERT_EQ(kept.size(), KEEP_BACKUPS);
  EXPECT_EQ(kept.back().id, ids.front());  // the processor before the first write
  EXPECT_EQ(kept.front().id, ids.back());
  // The list is newest first, so index 18 is the oldest of the 19 newest, `ids[4]`, and the last
  // entry is the first backup.
  EXPECT_EQ(kept[KEEP_BACKUPS - 2].id, ids[4]);  // 2nd to 4th went
  EXPECT_EQ(store.list({"10.0.0.10:22", "SHA256:x"}).size(), 1u);
}

TEST(ProcessorOf, NamesTheAddressDialled) {
  // With no port in the host text the address gets ":22". A given port is kept, and the host is
  // lower-cased.
  EXPECT_EQ(processor_of("10.0.0.9", "k").address, "10.0.0.9:22");
  EXPECT_EQ(processor_of("CH-Living:2222", "k").address, "ch-living:2222");
  BackupStore s("/x");
  // A bracketed IPv6 address and ".." both become a single folder name. ".." turns into "_..",
  // never the parent folder.
  EXPECT_EQ(s.folder_of(processor_of("[fe80::1]:22", "")).filename().string().find('/'), std::string::npos);
  EXPECT_EQ(s.folder_of({"..", ""}).filename(), "_..");
}

TEST(ProcessorOf, HostPartStaysOneName) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"10.0.0.5", "10_0_0_5"},
      {"cp4-living", "cp4-living"},
      {"127.0.0.1:2222", "127_0_0_1_2222"},
      {"../../etc", "______etc"},
      {"a\\b/c<d>|e?*\"", "a_b_c_d__e___"},
  };
  // Each dot, colon, separator and character a Windows file name cannot hold becomes one "_":
  // "../../etc" gives six underscores, then "etc".
  for (const auto& c : cases) EXPECT_EQ(host_dir_part(c.host), c.want) << c.host;
  // Refused stamps: empty, a date one digit short, "_" as the separator, month 13, hour 25, and a
  // letter in the date.
  for (const char* bad : {"", "2026011-093005", "20260114_093005", "20261314-093005", "20260114-253005", "2026011a-093005"})
    EXPECT_THROW(epoch_of_stamp(bad), std::invalid_argument) << bad;
}

// ---- every program's backup, written by the writer the program uses and
// opened again by the one reader

// The four documents, a byte that is no UTF-8 and a Chinese name among them.
const DocumentBytes DOCS = {{"ClimateSystem.cfg", "{\"loads\":{}}"},
                            {"Devices.cfg", "{\"devices\":{\"1\":\"\xff\"}}"},
                            {"SystemConfig.cfg", "{\"gateways\":{}}"},
                            {"Locations.json", "{\"Locations\":[{\"RegistryId\":52001,\"Name\":\"客厅\"}]}"}};
// The command-line backups' folder names carry this stamp as written. Their manifests carry it as
// "2026-01-14 09:30:05".
const char* const STAMP = "20260114-093005";

// Every file under a folder with its bytes (a big file by its size alone).
std::map<std::string, std::string> tree(const fs::path& root) {
  // A snapshot of everything under `root`, so a test can prove the reader wrote nothing. Files
  // over 1 MiB are recorded by their size so huge ones are never read.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = common::utf8_of(fs::relative(e.path(), root));
    // Checked before `is_directory`, which follows links: a link is recorded by its target and
    // never descended into.
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "/";
    else out[rel] = e.file_size() > (1 << 20) ? std::to_string(e.file_size()) : t::slurp(e.path());
  }
  return out;
}

// Like `load_error`: an unexpected success is reported and yields "", so the caller's `find`
// checks fail too.
std::string opening_error(const fs::path& folder) {
  try {
    open_backup(folder);
  } catch (const common::Fail& f) {
    return f.what();
  }
  ADD_FAILURE() << "opened " << folder;
  return "";
}

class BackupLayouts : public ::testing::Test {
 protected:
  // The program directory the writers put their folders under; `BackupLayouts` rebuilds it per
  // case.
  fs::path app() const { return dir.path() / "app"; }
  fs::path write(BackupLayout layout, const char* program, const std::string& host = "10.0.0.5") {
    // A fixed stamp and fingerprint make the folder names and manifests predictable.
    return write_backup(layout, app(), command_line_backup(program, host, "SHA256:key", STAMP, DOCS));
  }
  // A folder written by hand, as an older program or the operator left it:
  // stored name -> document.
  fs::path lay(const std::string& rel, const std::map<std::string, std::string>& files) {
    // `rel` is UTF-8 text with names such as `_备份` and `客户 资料`, converted with `path_from_utf8`.
    const fs::path folder = app() / common::path_from_utf8(rel);
    fs::create_directories(folder);
    // `files` maps a stored name to a key of DOCS, so a document can be laid under a key name such
    // as "climate".
    for (const auto& [name, doc] : files) t::spit(folder / name, DOCS.at(doc));
    return folder;
  }
  t::TempDir dir;
};

TEST_F(BackupLayouts, EachProgramsBackupLiesWhereItAlwaysHasAndOpensAgain) {
  // Stored names in CONFIG_FILES order; bulk-add stores the documents under key names.
  const std::vector<std::string> by_name = {"ClimateSystem.cfg", "Devices.cfg", "SystemConfig.cfg", "Locations.json"};
  const struct Case {
    BackupLayout layout;
    const char* program;
    std::string host, folder;
    std::vector<std::string> stored;  // CONFIG_FILES order
    const char* address;
  } cases[] = {
      {BackupLayout::Native, "klimora-native", "10.0.0.5", "_bak_native_20260114-093005", by_name, "10.0.0.5:22"},
      {BackupLayout::BulkAdd, "klimora-bulkadd", "10.0.0.5", "_备份/10_0_0_5-20260114-093005-prebulk",
       {"climate", "devices", "system", "locations"}, "10.0.0.5:22"},
      {BackupLayout::Deliver, "klimora-deliver", "CH-Villa:2222", "_备份/CH-Villa_2222-20260114-093005-prebulk", by_name,
       "ch-villa:2222"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path first = write(c.layout, c.program, c.host);
    EXPECT_EQ(first, app() / common::path_from_utf8(c.folder));
    // The stored name at position i must hold the document that CONFIG_FILES names at position i.
    for (size_t i = 0; i < CONFIG_FILES.size(); ++i)
      EXPECT_EQ(t::slurp(first / c.stored[i]), DOCS.at(CONFIG_FILES[i].name)) << c.stored[i];
    const json::Value m = json::parse(t::slurp(first / BACKUP_MANIFEST));
    EXPECT_EQ(m.find("program")->as_string(), c.program);
    EXPECT_EQ(m.find("processor")->find("address")->as_string(), c.address);
    EXPECT_EQ(m.find("processor")->find("fingerprint")->as_string(), "SHA256:key");
    EXPECT_EQ(m.find("time")->as_string(), "2026-01-14 09:30:05");
    // Exact double equality holds because both values come from the same stamp.
    EXPECT_EQ(m.find("epoch")->as_double(), epoch_of_stamp(STAMP));
    const json::Array& files = m.find("files")->as_array();
    ASSERT_EQ(files.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(files[i].find("name")->as_string(), c.stored[i]);
      EXPECT_EQ(files[i].find("size")->as_int(), static_cast<int64_t>(DOCS.at(CONFIG_FILES[i].name).size()));
      EXPECT_EQ(files[i].find("sha256")->as_string(), sha256_hex(DOCS.at(CONFIG_FILES[i].name)));
    }
    // Only the console writes `kind`; the command-line manifests leave it out.
    EXPECT_EQ(m.find("kind"), nullptr);  // the console's record only

    // A second run in the same second never replaces the first backup.
    const fs::path second = write(c.layout, c.program, c.host);
    // `+=` appends text to the last component, e.g. `_bak_native_20260114-093005-2`, rather than
    // adding a sub-folder.
    EXPECT_EQ(second, fs::path(first) += "-2");

    const OpenedBackup opened = open_backup(first);
    EXPECT_EQ(opened.layout, layout_name(c.layout));
    EXPECT_EQ(opened.documents, DOCS);
    EXPECT_EQ(opened.processor, (ProcessorId{c.address, "SHA256:key"}));
    EXPECT_EQ(opened.time, "2026-01-14 09:30:05");
    EXPECT_EQ(opened.folder, first);
    EXPECT_EQ(open_backup(second).layout, layout_name(c.layout));
    // Nothing but the finished folders is left beside them.
    for (const auto& e : fs::directory_iterator(first.parent_path()))
      EXPECT_EQ(common::utf8_of(e.path().filename()).find(".writing"), std::string::npos);
  }

  // The console's folder of one write.
  BackupStore store(app() / CONSOLE_BACKUP_DIR);
  // No program, host or stamp is set. The manifest still says "klimora", and the folder name comes
  // from the epoch.
  BackupRequest r;
  r.kind = "apply";
  r.processor = {"10.0.0.9:22", "SHA256:home"};
  // The epoch is taken from STAMP, so the opened time reads the same local time as the
  // command-line backups.
  r.epoch = epoch_of_stamp(STAMP);
  r.raw = &DOCS;
  const Backup b = store.write(r);
  const OpenedBackup opened = open_backup(store.folder_of(r.processor) / b.id);
  EXPECT_EQ(opened.layout, "console");
  EXPECT_EQ(opened.documents, DOCS);
  EXPECT_EQ(opened.processor, r.processor);
  EXPECT_EQ(opened.time, "2026-01-14 09:30:05");
  EXPECT_EQ(json::parse(t::slurp(store.folder_of(r.processor) / b.id / BACKUP_MANIFEST)).find("program")->as_string(),
            "klimora");

  // A host text that climbs out stays one name inside _备份.
  EXPECT_EQ(write(BackupLayout::BulkAdd, "klimora-bulkadd", "../..").parent_path(), app() / common::path_from_utf8("_备份"));
}

// Backups from before the manifest, and a folder the operator filled: the
// documents under the names each program used, the time from the folder's
// stamp, else from the documents' modification time; no processor.
TEST_F(BackupLayouts, OlderBackupsAndPlainFoldersOpen) {
  // Every document stored under its own file name.
  const std::map<std::string, std::string> by_name = {{"ClimateSystem.cfg", "ClimateSystem.cfg"},
                                                      {"Devices.cfg", "Devices.cfg"},
                                                      {"SystemConfig.cfg", "SystemConfig.cfg"},
                                                      {"Locations.json", "Locations.json"}};
  const struct Case {
    const char* what;
    std::string folder;
    std::map<std::string, std::string> files;
    const char* layout;
    const char* time;
  } cases[] = {
      {"klimora-native", "_bak_native_20250301-081500-2", by_name, "native", "2025-03-01 08:15:00"},
      // An old three-file backup with the gateway's file put in by the operator.
      {"klimora-bulkadd", "_备份/10_0_0_5-20250301-081500-prebulk",
       {{"climate", "ClimateSystem.cfg"}, {"devices", "Devices.cfg"}, {"locations", "Locations.json"},
        {"SystemConfig.cfg", "SystemConfig.cfg"}},
       "bulk-add", "2025-03-01 08:15:00"},
      {"klimora-deliver", "_备份/10_0_0_5-20250301-081500-prebulk-3", by_name, "deliver", "2025-03-01 08:15:00"},
      {"a plain folder", "客户 资料", by_name, "folder", "2025-06-30 18:45:10"},
  };
  // The modification time given to every laid file. Only the plain folder has no stamp in its
  // name, so only its time comes from here; the others show the name's stamp wins, "-2" and "-3"
  // suffixes included.
  const auto plain_time = std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(epoch_of_stamp("20250630-184510"))));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = lay(c.folder, c.files);
    for (const auto& [name, doc] : c.files)
      fs::last_write_time(folder / name, std::chrono::file_clock::from_sys(plain_time));
    const OpenedBackup opened = open_backup(folder);
    EXPECT_EQ(opened.layout, c.layout);
    EXPECT_EQ(opened.documents, DOCS);
    // None of these folders has a manifest, so the processor stays empty.
    EXPECT_EQ(opened.processor, ProcessorId{});
    EXPECT_EQ(opened.time, c.time);
  }
}

// Each case rebuilds the program directory, then makes the folder. It snapshots the whole temp
// dir, checks the refusal names what it must, and compares the snapshot again.
TEST_F(BackupLayouts, BadBackupsAreRefusedByNameAndNothingIsWritten) {
  const std::string changed_text = " 和 manifest.json 记下的大小或校验值（SHA-256）对不上";
  const std::string damaged_text = "manifest.json 读不出来或已经损坏";
  // Edits the manifest as JSON and writes it back, so only the named fields change.
  auto rewrite_manifest = [](const fs::path& folder, const std::function<void(json::Value&)>& edit) {
    json::Value m = json::parse(t::slurp(folder / BACKUP_MANIFEST));
    edit(m);
    t::spit(folder / BACKUP_MANIFEST, json::dump_spaced(m));
  };
  const struct Case {
    const char* what;
    std::function<fs::path()> make;  // the folder to open
    std::vector<std::string> texts;
  } cases[] = {
      {"a folder short of a document",
       [&] { return lay("plain", {{"ClimateSystem.cfg", "ClimateSystem.cfg"}, {"SystemConfig.cfg", "SystemConfig.cfg"}}); },
       {"里缺 Devices.cfg、Locations.json，没有打开。"}},
      {"an old three-file bulk-add backup",
       [&] {
         // Three documents under key names. The refusal must name the missing SystemConfig.cfg and
         // also give the path text it offers for it.
         return lay("_备份/10_0_0_5-20250301-081500-prebulk",
                    {{"climate", "ClimateSystem.cfg"}, {"devices", "Devices.cfg"}, {"locations", "Locations.json"}});
       },
       {"缺 SystemConfig.cfg", "/user/Data/Configuration/SystemConfig.cfg 复制一份，以 SystemConfig.cfg 为名放进这个文件夹"}},
      {"an old three-file delivery backup",
       [&] {
         // Three by-name documents in the same folder; the refusal again names SystemConfig.cfg.
         return lay("_备份/10_0_0_5-20250301-081500-prebulk", {{"ClimateSystem.cfg", "ClimateSystem.cfg"},
                                                              {"Devices.cfg", "Devices.cfg"},
                                                              {"Locations.json", "Locations.json"}});
       },
       {"缺 SystemConfig.cfg", "以 SystemConfig.cfg 为名放进这个文件夹"}},
      {"a document changed, its size kept",
       [&] {
         // The byte 0xff becomes 0xfe: the size is unchanged and only the SHA-256 differs.
         fs::path f = write(BackupLayout::Native, "klimora-native");
         t::spit(f / "Devices.cfg", "{\"devices\":{\"1\":\"\xfe\"}}");
         return f;
       },
       {"Devices.cfg" + changed_text}},
      {"a document grown",
       [&] {
         // Bulk-add stores this document as "system", and the refusal names that stored name.
         fs::path f = write(BackupLayout::BulkAdd, "klimora-bulkadd");
         t::spit(f / "system", DOCS.at("SystemConfig.cfg") + " ");
         return f;
       },
       {"system" + changed_text}},
      {"a document gone",
       [&] {
         fs::path f = write(BackupLayout::Deliver, "klimora-deliver");
         fs::remove(f / "Locations.json");
         return f;
       },
       {"里缺 Locations.json，"}},
      {"a key-named document gone",
       [&] {
         fs::path f = write(BackupLayout::BulkAdd, "klimora-bulkadd");
         // The refusal names the stored key and, in brackets, the document it stands for.
         fs::remove(f / "devices");
         return f;
       },
       {"里缺 devices（Devices.cfg），"}},
      {"a truncated manifest",
       [&] {
         fs::path f = write(BackupLayout::Native, "klimora-native");
         // 40 bytes leave the manifest as unparsable JSON.
         fs::resize_file(f / BACKUP_MANIFEST, 40);
         return f;
       },
       {damaged_text}},
      {"a manifest naming a file outside the folder",
       [&] {
         fs::path f = write(BackupLayout::Native, "klimora-native");
         t::spit(dir.path() / "outside.cfg", DOCS.at("Devices.cfg"));
         // `files[1]` is Devices.cfg. From `dir/app/_bak_native_...`, "../../outside.cfg" is
         // `dir/outside.cfg`, which holds the right bytes, yet the manifest counts as damaged.
         rewrite_manifest(f, [](json::Value& m) { m["files"].as_array()[1]["name"] = "../../outside.cfg"; });
         return f;
       },
       {damaged_text}},
      {"a manifest that leaves a document out",
       [&] {
         fs::path f = write(BackupLayout::Native, "klimora-native");
         // `pop_back` drops the last entry, Locations.json in CONFIG_FILES order.
         rewrite_manifest(f, [](json::Value& m) { m["files"].as_array().pop_back(); });
         return f;
       },
       {"manifest.json 没有记下 Locations.json"}},
#ifndef _WIN32
      {"a link in place of a document",
       [&] {
         fs::path f = write(BackupLayout::Native, "klimora-native");
         t::spit(dir.path() / "elsewhere.cfg", DOCS.at("SystemConfig.cfg"));
         fs::remove(f / "SystemConfig.cfg");
         // The link leads to identical bytes, so only its being a link can cause the refusal.
         fs::create_symlink(dir.path() / "elsewhere.cfg", f / "SystemConfig.cfg");
         return f;
       },
       {"SystemConfig.cfg 不是普通文件"}},
#endif
      // Refused by its size alone: the file is never read.
      {"a swollen document",
       [&] {
         fs::path f = lay("plain", {{"ClimateSystem.cfg", "ClimateSystem.cfg"}, {"Devices.cfg", "Devices.cfg"},
                                    {"SystemConfig.cfg", "SystemConfig.cfg"}, {"Locations.json", "Locations.json"}});
         // The limit is 256 << 20 = 268435456, so this file is 268435457 bytes. The refusal quotes
         // that number.
         fs::resize_file(f / "ClimateSystem.cfg", BACKUP_FILE_MAX_BYTES + 1);
         return f;
       },
       {"ClimateSystem.cfg 有 268435457 字节，太大了"}},
      {"the folder of all the bulk-add backups",
       [&] {
         // `_备份` itself holds one backup folder; opening it is refused as a folder of backups.
         write(BackupLayout::BulkAdd, "klimora-bulkadd");
         return app() / common::path_from_utf8("_备份");
       },
       {"里是一份份备份，不是一份备份本身"}},
      {"the console's folder of all backups",
       [&] {
         BackupRequest r;
         r.kind = "apply";
         // An empty fingerprint still lets the store write.
         r.processor = {"10.0.0.9:22", ""};
         r.raw = &DOCS;
         BackupStore(app() / CONSOLE_BACKUP_DIR).write(r);
         return app() / CONSOLE_BACKUP_DIR;
       },
       {"里是一份份备份，不是一份备份本身"}},
      {"no folder", [&] { return app() / "nowhere"; }, {"找不到备份文件夹"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty program directory. Files laid in `dir` by earlier cases stay,
    // but they are inside the snapshot.
    fs::remove_all(app());
    fs::create_directories(app());
    const fs::path folder = c.make();
    // Taken after `make`, so the comparison sees only what `open_backup` might change.
    const auto before = tree(dir.path());
    const std::string refused = opening_error(folder);
    for (const auto& text : c.texts) EXPECT_NE(refused.find(text), std::string::npos) << refused;
    EXPECT_EQ(tree(dir.path()), before);
  }
}

}  // namespace
}  // namespace klimora::controller
