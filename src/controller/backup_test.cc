// The backups on a temporary program directory: SHA-256 against known
// vectors; the console's store (whole backups listed per processor, refusals
// of ids, processors and damaged files, the retention that keeps the first
// backup); every program's layout written and opened again, and every bad
// backup refused by the reader.
#include "controller/backup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fail.h"
#include "controller/sha256.h"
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

class BackupStoreTest : public ::testing::Test {
 protected:
  BackupStoreTest() : store(dir.path() / "backups") {
    raw = {{"ClimateSystem.cfg", "{\"a\":1}"}, {"Devices.cfg", "dev\xff"}, {"SystemConfig.cfg", ""},
           {"Locations.json", "{\"Locations\":[{\"Name\":\"客厅\"}]}"}};
  }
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
  std::string load_error(const ProcessorId& p, const std::string& id) {
    try {
      store.load(p, id);
    } catch (const common::Fail& f) {
      return f.what();
    }
    ADD_FAILURE() << "loaded " << id;
    return "";
  }

  t::TempDir dir;
  BackupStore store;
  DocumentBytes raw;
};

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
  EXPECT_EQ(store.load(HOME, first.id).files, raw);
  // Nothing but the finished folders is left behind.
  for (const auto& e : fs::directory_iterator(store.folder_of(HOME)))
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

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
  EXPECT_EQ(refused.find("10.0.0.9:22"), refused.rfind("10.0.0.9:22")) << refused;
  EXPECT_NE(load_error({"10.0.0.10:22", "SHA256:home"}, b.id).find("没有这份写入记录"), std::string::npos);
}

TEST_F(BackupStoreTest, IdsThatAreNotAListedBackupAreRefused) {
  Backup b = write(1.8e9);
  fs::create_directories(dir.path() / "elsewhere");
  for (std::string id : {std::string(""), std::string(".."), "../" + b.id, b.id + "/..", std::string("/etc"),
                         std::string("../../elsewhere"), b.id + "x", std::string(".writing-") + b.id})
    EXPECT_NE(load_error(HOME, id).find("没有这份写入记录"), std::string::npos) << id;
}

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
         fs::rename(d / "Devices.cfg", d.parent_path().parent_path().parent_path() / "outside.cfg");
         fs::create_symlink(d.parent_path().parent_path().parent_path() / "outside.cfg", d / "Devices.cfg");
       }, "Devices.cfg 和记下的校验值"},
#endif
      // Refused by its size alone: two gigabytes are never read.
      {"swollen", [](const fs::path& d) { fs::resize_file(d / "ClimateSystem.cfg", 2ull << 30); },
       "ClimateSystem.cfg 和记下的校验值"},
  };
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
  GTEST_SKIP() << "links need rights a Windows user seldom has";
#endif
  Backup b = write(1.8e9);
  fs::path folder = store.folder_of(HOME);
  fs::rename(folder / b.id, dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", folder / b.id);
  EXPECT_TRUE(store.list(HOME).empty());
  EXPECT_NE(load_error(HOME, b.id).find("没有这份写入记录"), std::string::npos);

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
  fs::create_directories(dir.path() / "backups");
  fs::permissions(dir.path() / "backups", fs::perms(0755));
  Backup b = write(1.8e9);
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  EXPECT_EQ(mode(dir.path() / "backups"), 0700u);
  EXPECT_EQ(mode(store.folder_of(HOME)), 0700u);
  EXPECT_EQ(mode(store.folder_of(HOME) / b.id), 0700u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(store.folder_of(HOME) / b.id)) {
    EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 5u);
}

TEST_F(BackupStoreTest, AManifestNamingStrayScheduleFilesIsPassedOver) {
  Backup b = write(1.8e9, HOME, {"ClimateScheduler_1.dat"});
  fs::path m = store.folder_of(HOME) / b.id / BACKUP_MANIFEST;
  std::string text = t::slurp(m);
  text.replace(text.find("ClimateScheduler_1.dat"), 22, "../../Configuration/x");
  t::spit(m, text);
  EXPECT_TRUE(store.list(HOME).empty());
  EXPECT_FALSE(is_schedule_file_name("ClimateScheduler_.dat"));
  EXPECT_FALSE(is_schedule_file_name("ClimateScheduler_1/../2.dat"));
  EXPECT_TRUE(is_schedule_file_name("ClimateScheduler_52067.dat"));
}

TEST_F(BackupStoreTest, ABackupThatCannotBeWrittenLeavesNothing) {
  t::spit(dir.path() / "backups", "a file where the folder should be");
  EXPECT_THROW(write(1.8e9), std::runtime_error);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "backups"));
}

TEST_F(BackupStoreTest, RetentionKeepsTheFirstAndTheNewestOthers) {
  std::vector<std::string> ids;
  for (int i = 0; i < 23; ++i) {
    ids.push_back(write(1.8e9 + 3600.0 * i).id);
    store.prune(HOME);
  }
  write(1.8e9, {"10.0.0.10:22", "SHA256:x"});  // another processor's are not counted
  auto kept = store.list(HOME);
  ASSERT_EQ(kept.size(), KEEP_BACKUPS);
  EXPECT_EQ(kept.back().id, ids.front());  // the processor before the first write
  EXPECT_EQ(kept.front().id, ids.back());
  EXPECT_EQ(kept[KEEP_BACKUPS - 2].id, ids[4]);  // 2nd to 4th went
  EXPECT_EQ(store.list({"10.0.0.10:22", "SHA256:x"}).size(), 1u);
}

TEST(ProcessorOf, NamesTheAddressDialled) {
  EXPECT_EQ(processor_of("10.0.0.9", "k").address, "10.0.0.9:22");
  EXPECT_EQ(processor_of("CH-Living:2222", "k").address, "ch-living:2222");
  BackupStore s("/x");
  EXPECT_EQ(s.folder_of(processor_of("[fe80::1]:22", "")).filename().string().find('/'), std::string::npos);
  EXPECT_EQ(s.folder_of({"..", ""}).filename(), "_..");
}

}  // namespace
}  // namespace klimora::controller
