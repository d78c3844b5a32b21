/*
 * Tests the path helpers against real folders made in a TestDir, with environment lookups served
 * from a map instead of the process environment. Expected comparable paths are built on
 * resolve_links of the test folder, so they hold even when that folder's own path runs through a
 * symbolic link.
 */
#include "safedelete/paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>

#include "safedelete/test_dir.h"

namespace klimora::safedelete {
namespace {

// The map is moved into the returned function, so the c_str pointers it hands out stay valid as
// long as the function lives; a missing name gives nullptr, as getenv does.
GetEnv fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(SafeDeletePaths, AbsoluteIsLexical) {
  EXPECT_EQ(absolute_path("/a/./b//c/../d/"), "/a/b/d");
  EXPECT_EQ(absolute_path("/.."), "/");
  EXPECT_FALSE(absolute_path(""));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is joined to the current directory before ".." is collapsed, without touching
  // the file system.
  EXPECT_EQ(absolute_path("x/../y"), std::string(cwd) + "/y");
}

TEST(SafeDeletePaths, ComparableFormResolvesLinksAsFarAsThePathExists) {
  TestDir dir;
  std::filesystem::create_directories(dir / "real/sub");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const auto base = resolve_links(dir.path());
  EXPECT_EQ(path_for_compare(dir / "link/sub"), base + "/real/sub");
  // Only the existing head "link" is resolved, to real; "missing/file" is appended as it is.
  EXPECT_EQ(path_for_compare(dir / "link/missing/file"), base + "/real/missing/file");
}

TEST(SafeDeletePaths, KernelPathResolvesTheParentOnly) {
  TestDir dir;
  std::filesystem::create_directories(dir / "real/sub");
  std::filesystem::create_directory_symlink(dir / "real/sub", dir / "lnk");
  std::filesystem::create_symlink(dir / "real", dir / "file-link");
  const std::string base = resolve_links(dir.path());
  struct Case {
    std::string path;
    std::string absolute;
    bool trailing_slash;
  };
  // lnk points at real/sub, so lnk/.. is real and f lies there; file-link stays unresolved because
  // only the parent is resolved; both trailing-slash forms strip to real/sub.
  const Case cases[] = {
      {dir / "lnk/../f", base + "/real/f", false},
      {dir / "lnk/x", base + "/real/sub/x", false},
      {dir / "file-link", base + "/file-link", false},  // a final link is not followed
      {dir / "real/sub/", base + "/real/sub", true},
      {dir / "real//sub//", base + "/real/sub", true},
  };
  for (const auto& c : cases) {
    const KernelPath k = kernel_path(c.path, nullptr);
    EXPECT_EQ(k.absolute, c.absolute) << c.path;
    EXPECT_EQ(k.trailing_slash, c.trailing_slash) << c.path;
  }
  // Relative to a handle's folder.
  const std::string folder = base + "/real";
  // Relative names are joined to the handle's folder, and the ".." after sub then resolves through
  // the real folder.
  EXPECT_EQ(kernel_path("sub/../y", &folder).absolute, base + "/real/y");
  EXPECT_EQ(kernel_path("y", &folder).absolute, base + "/real/y");
  EXPECT_EQ(kernel_path("/abs/y", &folder).error, ENOENT);
  // What the kernel refuses or cannot find gives no path.
  for (const std::string& odd : {std::string(""), dir / "x/..", dir / ".", std::string("/")}) {
    // The empty path, a last component of ".." or ".", and "/" itself are all refused.
    EXPECT_TRUE(kernel_path(odd, nullptr).absolute.empty()) << odd;
  }
  // The parent "absent" does not exist, so realpath fails with ENOENT.
  const KernelPath missing = kernel_path(dir / "absent/f", nullptr);
  EXPECT_TRUE(missing.absolute.empty());
  EXPECT_EQ(missing.error, ENOENT);
}

TEST(SafeDeletePaths, FolderOfADirectoryHandle) {
  TestDir dir;
  std::filesystem::create_directories(dir / "a/b");
  const int fd = ::open((dir / "a/b").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(directory_of_handle(fd), resolve_links(dir / "a/b"));
  // Moved: the handle follows the folder.
  std::filesystem::rename(dir / "a/b", dir / "moved");
  // The handle still stands for the folder after the rename, so the name read back is the new one.
  EXPECT_EQ(directory_of_handle(fd), resolve_links(dir / "moved"));
  // Removed: no folder to tell.
  std::filesystem::remove(dir / "moved");
  // After removal the name read back no longer leads to the handle's folder; an invalid handle
  // below fails likewise.
  EXPECT_FALSE(directory_of_handle(fd));
  ::close(fd);
  EXPECT_FALSE(directory_of_handle(-1));
}

TEST(SafeDeletePaths, StrictlyInsideARoot) {
  struct Case {
    const char* target;
    const char* root;
    bool inside;
  };
  const Case cases[] = {
      {"/tmp/a", "/tmp", true},       {"/tmp/a/b", "/tmp", true}, {"/tmp", "/tmp", false},
      {"/tmpx/a", "/tmp", false},     {"/", "/tmp", false},       {"/var/tmp/a", "/tmp", false},
  };
  // "/tmpx/a" shares the text prefix but has no separator after it, and "/" is shorter than the
  // root.
  for (const auto& c : cases) EXPECT_EQ(is_under_root(c.target, c.root), c.inside) << c.target << " in " << c.root;
}

TEST(SafeDeletePaths, TemporaryRootsAreExistingDirectoriesWithoutDuplicates) {
  TestDir dir;
  std::filesystem::create_directory_symlink("/tmp", dir / "tmplink");
  // TMPDIR links to /tmp, so the process root and the /tmp candidate resolve alike and appear
  // once, first.
  auto roots = build_os_tmp_dirs(fake_env({{"TMPDIR", dir / "tmplink"}}));
  const auto tmp = resolve_links("/tmp");
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.front(), tmp);
  EXPECT_EQ(std::count(roots.begin(), roots.end(), tmp), 1);

  roots = build_os_tmp_dirs(fake_env({{"TMPDIR", dir.path()}}));
  EXPECT_EQ(roots.front(), resolve_links(dir.path()));
  // "/" is a directory, so it becomes the process root, is then dropped for resolving to "/", and
  // /tmp moves to the front.
  roots = build_os_tmp_dirs(fake_env({{"TMPDIR", "/"}}));  // a file-system root never counts
  EXPECT_EQ(roots.front(), tmp);
}

TEST(SafeDeletePaths, InstallerTemporaryDirectories) {
  const std::array<std::string_view, 2> names = {"site-packages", "dist-packages"};
  struct Case {
    const char* path;
    bool bypass;
  };
  const Case cases[] = {
      {"/env/lib/site-packages/~ip-1.0/x.py", true},
      {"/env/lib/dist-packages/accesstest_deleteme_1", true},
      {"/env/lib/site-packages/~ip", true},
      {"/env/lib/site-packages/pkg/~x", false},
      {"/env/lib/site-packages", false},
      {"/env/lib/other/~x", false},
  };
  // Only a component directly after a package directory name counts: "pkg/~x" fails because ~x
  // follows pkg, and a last-component package directory has nothing after it.
  for (const auto& c : cases) EXPECT_EQ(is_in_installer_temp(c.path, names), c.bypass) << c.path;
  EXPECT_FALSE(is_in_installer_temp("/env/lib/site-packages/~x", std::span<const std::string_view>()));
}

TEST(SafeDeletePaths, ManagedEnvironmentPackagesOnlyForItsInstaller) {
  TestDir dir;
  const std::string env = dir / "cfg/binaries/py/envs/default";
  std::filesystem::create_directories(env + "/lib/py3.11/site-packages/pkg");
  const std::array<std::string_view, 2> names = {"site-packages", "dist-packages"};
  // The facts are positional: runtime word "py", installer "pip", config folder cfg, and a runtime
  // prefix and program that match the environment, so the rule holds for target.
  ManagedEnvFacts facts{"py", names, "pip", dir / "cfg", env, env + "/bin/pip"};
  const std::string target = env + "/lib/py3.11/site-packages/pkg/mod.py";
  EXPECT_TRUE(is_in_managed_env_packages(target, facts));

  EXPECT_FALSE(is_in_managed_env_packages(env + "/lib/py3.11/site-packages", facts));  // too short
  EXPECT_FALSE(is_in_managed_env_packages(env + "/lib/other3/site-packages/pkg", facts));
  EXPECT_FALSE(is_in_managed_env_packages(env + "/share/py3.11/site-packages/pkg", facts));
  ManagedEnvFacts other_program = facts;
  other_program.program_path = env + "/bin/py";
  EXPECT_FALSE(is_in_managed_env_packages(target, other_program));
  ManagedEnvFacts other_runtime = facts;
  other_runtime.runtime_prefix = dir / "elsewhere";
  EXPECT_FALSE(is_in_managed_env_packages(target, other_runtime));
  ManagedEnvFacts no_config = facts;
  no_config.config_dir.reset();
  EXPECT_FALSE(is_in_managed_env_packages(target, no_config));
}

TEST(SafeDeletePaths, BypassForTemporaryPathsOnly) {
  TestDir tmp;
  const auto env = fake_env({{"TMPDIR", tmp.path()}});
  const auto roots = build_os_tmp_dirs(env);
  EXPECT_TRUE(should_bypass_safe_delete(tmp / "file", roots, env));
  EXPECT_FALSE(should_bypass_safe_delete(resolve_links("/tmp"), roots, env));  // a root is not inside itself
  // A missing path still gets a comparable form, but it lies in no root, fits no installer
  // pattern, and the fake environment lacks DESKWISE_CONFIG_DIR.
  EXPECT_FALSE(should_bypass_safe_delete("/nonexistent-safedelete-root/file", roots, env));
}

TEST(SafeDeletePaths, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  // These are an invalid lead byte, a lone lead byte, an overlong slash, an encoded surrogate and
  // a three-byte sequence cut short.
  for (const char* bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xE6\x97"}) EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace klimora::safedelete
