/*
 * Tests how the utility's name is built from system and machine words and where the utility is
 * looked for. They also run shell-script utilities against a real temporary file and check the
 * result, the shared mark and whether the item was moved.
 */
#include "safedelete/trash_utility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "safedelete/test_dir.h"

namespace klimora::safedelete {
namespace {

TEST(SafeDeleteTrashUtility, FileNameFromSystemAndMachine) {
  struct Case {
    const char* system;
    const char* machine;
    bool windows;
    const char* name;
  };
  const Case cases[] = {
      {"Linux", "x86_64", false, "linux-x64"},  {"Darwin", "arm64", false, "darwin-arm64"},
      {"Linux", "AARCH64", false, "linux-arm64"}, {"Windows", "AMD64", true, "win32-x64.exe"},
      {"FreeBSD", "riscv64", false, "freebsd-riscv64"},
  };
  // Covers case folding of both words, both arm spellings, the Windows extension, and an unknown
  // architecture passing through unchanged.
  for (const auto& c : cases) EXPECT_EQ(trash_utility_file_name(c.system, c.machine, c.windows), c.name);
}

TEST(SafeDeleteTrashUtility, LookedForInTroveTrashDirOrBesideTheLayer) {
  const auto env_with = [](const char* dir) -> GetEnv {
    return [dir](const char* name) -> const char* {
      return std::string(name) == "TROVE_TRASH_DIR" ? dir : nullptr;
    };
  };
  // Only the prefix is checked, because the rest of the name comes from the host's uname; the
  // "linux-" prefix ties these checks to Linux hosts.
  EXPECT_TRUE(get_trash_bin(env_with("/opt/trash"), "/lib/shim").starts_with("/opt/trash/linux-"));
  EXPECT_TRUE(get_trash_bin(env_with(nullptr), "/lib/shim").starts_with("/lib/shim/../trove-trash/linux-"));
}

class SafeDeleteTrashUtilityRun : public ::testing::Test {
 protected:
  std::string utility(const std::string& script) {
    // Each call rewrites the same "linux-x64" file, so a fixture holds one utility at a time; mode
    // 0755 lets exec start it.
    const std::string path = dir.write("linux-x64", "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TestDir dir;
  std::string item = dir.write("item.txt");
  std::atomic<TrashBinState> mark{TrashBinState::UNDETERMINED};
};

TEST_F(SafeDeleteTrashUtilityRun, SuccessMarksAvailable) {
  const auto r = try_trash_via_binary(utility("mv \"$1\" \"$1.moved\""), item, {"PATH=/bin:/usr/bin"}, mark);
  EXPECT_TRUE(r.moved);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(mark, TrashBinState::AVAILABLE);
  EXPECT_TRUE(std::filesystem::exists(item + ".moved"));
}

TEST_F(SafeDeleteTrashUtilityRun, RefusalCarriesItsTextOrItsStatus) {
  // The two refusals share one mark, which shows that a refusal never changes it and that the item
  // stays where it was.
  auto r = try_trash_via_binary(utility("echo '  disk says no ' >&2; exit 1"), item, {}, mark);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "[safe-delete] 操作失败: disk says no");
  r = try_trash_via_binary(utility("exit 3"), item, {}, mark);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "[safe-delete] 操作失败: exit 3");
  EXPECT_EQ(mark, TrashBinState::UNDETERMINED);
  EXPECT_TRUE(std::filesystem::exists(item));
}

TEST_F(SafeDeleteTrashUtilityRun, MissingUtilityIsNeverTriedAgain) {
  // This path in the temporary directory was never written, so the child fails to start and the
  // mark becomes UNAVAILABLE.
  auto r = try_trash_via_binary(dir / "absent", item, {}, mark);
  EXPECT_FALSE(r.moved);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(mark, TrashBinState::UNAVAILABLE);
  // Even a working utility is not run once the mark says unavailable.
  r = try_trash_via_binary(utility("exit 0"), item, {}, mark);
  EXPECT_FALSE(r.moved);
}

TEST_F(SafeDeleteTrashUtilityRun, UtilityThatMayNotRunLeavesTheMark) {
  const std::string path = dir.write("linux-x64", "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0644);
  // As root every file with an x bit runs; without one, exec is refused.
  const auto r = try_trash_via_binary(path, item, {}, mark);
  EXPECT_FALSE(r.moved);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(mark, TrashBinState::UNDETERMINED);
}

}  // namespace
}  // namespace klimora::safedelete
