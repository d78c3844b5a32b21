/*
 * Tests the profile round trip in a fresh temporary folder that each test makes and removes. A
 * missing file loads empty, and members other than host and user are dropped on load. A save
 * rewrites the file with those two only. A truncated file loads empty, and a save into an absent
 * folder does not throw.
 */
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
    // mkdtemp replaces the trailing XXXXXX in place in the string's buffer, so t names the created
    // folder afterwards.
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(BulkLocalStore, ProfileHoldsHostAndUserOnly) {
  const std::string path = (dir / PROFILE_NAME).string();
  EXPECT_TRUE(load_profile(path).empty());
  std::ofstream(path) << R"({"host":"10.0.0.9","user":"tech","password":"x","port":22})";
  EXPECT_EQ(load_profile(path), (std::map<std::string, std::string>{{"host", "10.0.0.9"}, {"user", "tech"}}));
  save_profile(path, "客厅主机", "hello");
  // The exact bytes: one-space indent, host before user, non-ASCII text kept as is, and no final
  // newline.
  EXPECT_EQ(slurp(path), "{\n \"host\": \"客厅主机\",\n \"user\": \"hello\"\n}");
  std::ofstream(path) << "{\"host\": ";
  EXPECT_TRUE(load_profile(path).empty());
  save_profile((dir / "no" / "such" / "dir" / PROFILE_NAME).string(), "h", "u");  // ignored
}

}  // namespace
}  // namespace klimora::climate_bulk_add
