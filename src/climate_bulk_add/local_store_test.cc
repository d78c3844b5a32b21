#include "climate_bulk_add/local_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace klimora::climate_bulk_add {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class BulkLocalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "klimora-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(BulkLocalStore, HostPartStaysOneName) {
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
  for (const auto& c : cases) EXPECT_EQ(host_dir_part(c.host), c.want) << c.host;
}

TEST_F(BulkLocalStore, BackupsOfOneSecondNeverShareADirectory) {
  const std::string a = backup_local(dir.string(), "10.0.0.5", "20260114-093005", {{"climate", "first"}});
  const std::string b = backup_local(dir.string(), "10.0.0.5", "20260114-093005", {{"climate", "second"}});
  const std::string c = backup_local(dir.string(), "../..", "20260114-093005", {{"devices", "x"}});
  EXPECT_EQ(a, (dir / "_备份" / "10_0_0_5-20260114-093005-prebulk").string());
  EXPECT_EQ(b, a + "-2");
  EXPECT_EQ(slurp(fs::path(a) / "climate"), "first");
  EXPECT_EQ(slurp(fs::path(b) / "climate"), "second");
  EXPECT_EQ(fs::path(c).parent_path(), dir / "_备份");
}

TEST_F(BulkLocalStore, ProfileHoldsHostAndUserOnly) {
  const std::string path = (dir / PROFILE_NAME).string();
  EXPECT_TRUE(load_profile(path).empty());
  std::ofstream(path) << R"({"host":"10.0.0.9","user":"tech","password":"x","port":22})";
  EXPECT_EQ(load_profile(path), (std::map<std::string, std::string>{{"host", "10.0.0.9"}, {"user", "tech"}}));
  save_profile(path, "客厅主机", "hello");
  EXPECT_EQ(slurp(path), "{\n \"host\": \"客厅主机\",\n \"user\": \"hello\"\n}");
  std::ofstream(path) << "{\"host\": ";
  EXPECT_TRUE(load_profile(path).empty());
  save_profile((dir / "no" / "such" / "dir" / PROFILE_NAME).string(), "h", "u");  // ignored
}

}  // namespace
}  // namespace klimora::climate_bulk_add
