/*
 * Tests for the freedesktop trash layer: how paths are URI-encoded, how entry names are picked and
 * shortened, the text of a `.trashinfo` record, what trash_move leaves behind, how a volume trash
 * is chosen or refused, and how a path is placed within the trash. Each test builds its own tree
 * in a TestDir, calls the layer and then reads the result back from disk. mode_of and
 * recorded_path do that reading, so a test can compare modes and recorded paths with plain
 * EXPECT_EQ.
 */
#include "safedelete/freedesktop_trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "safedelete/paths.h"
#include "safedelete/test_dir.h"

namespace klimora::safedelete {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode rather than its target's. The mask 07777 keeps the
// sticky bit, so 01777 and 0777 compare as different values. If lstat fails, st stays zeroed and
// the result is 0.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The Path= line of a .trashinfo file, when the file has exactly the three lines.
std::string recorded_path(const std::string& info_file) {
  const std::string text = read_text(info_file);
  const std::string head = "[Trash Info]\nPath=";
  const size_t date = text.find("\nDeletionDate=");
  // "\nDeletionDate=" is 14 bytes and the date is 19 bytes, for example 1970-01-02T01:01:01,
  // followed by a newline. Offsets 4, 10 and 16 of the date must hold '-', 'T' and ':'.
  const bool well_formed = text.starts_with(head) && date != std::string::npos &&
                           text.size() == date + 14 + 19 + 1 && text.back() == '\n' &&
                           text[date + 14 + 4] == '-' && text[date + 14 + 10] == 'T' && text[date + 14 + 16] == ':';
  // A malformed record returns a marker that embeds the whole text, so a failing EXPECT_EQ prints
  // the file's contents, and the marker never equals a real path.
  return well_formed ? text.substr(head.size(), date - head.size()) : "<malformed: " + text + ">";
}

// Each byte of a multi-byte UTF-8 character is escaped separately. "%" becomes %25, so "100%41"
// cannot decode back to "100A". Control bytes and DEL are escaped like any other byte.
TEST(SafeDeleteFreedesktopTrash, PathEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/caf\xC3\xA9", "/home/u/caf%C3%A9"},
      {"/a b/100%41.txt", "/a%20b/100%2541.txt"},
      {"/ok-._~/A9z", "/ok-._~/A9z"},
      {"#?&=+;'\"<>\\", "%23%3F%26%3D%2B%3B%27%22%3C%3E%5C"},
      {"tab\there\nnl\x7F", "tab%09here%0Anl%7F"},
  };
  for (const auto& [path, encoded] : cases) EXPECT_EQ(trashinfo_encode(path), encoded);
}

TEST(SafeDeleteFreedesktopTrash, EntryNameCandidates) {
  struct Case {
    const char* name;
    unsigned n;
    const char* candidate;
  };
  // The counter goes before the last dot. Leading dots stay in the stem (.profile, ..x), and a
  // trailing dot keeps an empty extension (dir. -> dir.1.).
  const Case cases[] = {
      {"report.txt", 0, "report.txt"}, {"report.txt", 1, "report.1.txt"}, {"report.txt", 2, "report.2.txt"},
      {"a.tar.gz", 1, "a.tar.1.gz"},   {".profile", 1, ".profile.1"},     {"..x", 1, "..x.1"},
      {"..x.y", 1, "..x.1.y"},         {"noext", 3, "noext.3"},           {"dir.", 1, "dir.1."},
  };
  for (const auto& c : cases) EXPECT_EQ(trash_entry_candidate(c.name, c.n), c.candidate) << c.name;

  // Too long for name + ".trashinfo": the stem is cut, the extension stays,
  // and a character is never split.
  const std::string long_name = std::string(251, 'n') + ".txt";
  // 251 + 4 = 255 bytes is over the 245-byte limit, so the stem is cut to 241 bytes, giving 241 +
  // 4 = 245.
  EXPECT_EQ(trash_entry_candidate(long_name, 0), std::string(241, 'n') + ".txt");
  // ".12" adds 3 bytes, so the stem drops to 238 bytes: 238 + 3 + 4 = 245.
  EXPECT_EQ(trash_entry_candidate(long_name, 12), std::string(238, 'n') + ".12.txt");
  std::string wide;
  for (int i = 0; i < 83; ++i) wide += "\xE6\x97\xA5";  // 249 bytes
  const std::string cut = trash_entry_candidate(wide + ".md", 0);
  // 83 three-byte characters make 249 bytes. Only 245 - 3 = 242 bytes fit before ".md", which
  // falls in the middle of character 81, so the cut backs off to 240 bytes.
  EXPECT_EQ(cut, wide.substr(0, 80 * 3) + ".md");  // 242 bytes would split a character
  EXPECT_LE(cut.size(), MAX_ENTRY_NAME);
  const std::string all_extension = "x." + std::string(250, 'e');
  // Here the extension alone is longer than the limit. The test checks only that the result is
  // exactly MAX_ENTRY_NAME bytes.
  EXPECT_EQ(trash_entry_candidate(all_extension, 3).size(), MAX_ENTRY_NAME);
}

// With TZ set to UTC, local time equals UTC. 86400 + 3661 seconds is one day plus 1 h 1 min 1 s,
// which gives 1970-01-02T01:01:01.
TEST(SafeDeleteFreedesktopTrash, InfoTextIsLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(trashinfo_text("/a%20b", 86400 + 3661), "[Trash Info]\nPath=/a%20b\nDeletionDate=1970-01-02T01:01:01\n");
}

// Neither item lies below dir/top, so both are recorded by their full paths. The trash folder does
// not exist beforehand; the first move creates files/ and info/ with mode 700, and the record gets
// mode 600.
TEST(SafeDeleteFreedesktopTrash, SameNamesGetUniqueEntries) {
  TestDir dir;
  const std::string trash = dir / "Trash";
  const std::string first = dir.write("one/notes.txt", "first");
  const std::string second = dir.write("two/notes.txt", "second");
  ASSERT_FALSE(trash_move(first, trash, dir / "top"));
  ASSERT_FALSE(trash_move(second, trash, dir / "top"));
  EXPECT_EQ(read_text(trash + "/files/notes.txt"), "first");
  EXPECT_EQ(read_text(trash + "/files/notes.1.txt"), "second");
  EXPECT_EQ(recorded_path(trash + "/info/notes.txt.trashinfo"), first);
  EXPECT_EQ(recorded_path(trash + "/info/notes.1.txt.trashinfo"), second);
  EXPECT_EQ(mode_of(trash + "/info/notes.txt.trashinfo"), 0600u);
  EXPECT_EQ(mode_of(trash + "/files"), 0700u);
  EXPECT_EQ(mode_of(trash + "/info"), 0700u);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

// data2 begins with the string "data" but is not inside the data folder, so its path is recorded
// in full. The third item lies outside the top folder entirely, and its space and é appear escaped
// in the record.
TEST(SafeDeleteFreedesktopTrash, RecordedRelativeToTheTopDirectoryOnlyBelowIt) {
  TestDir dir;
  const std::string trash = dir / "data/Trash";
  ASSERT_FALSE(trash_move(dir.write("data/inside.txt"), trash, dir / "data"));
  ASSERT_FALSE(trash_move(dir.write("data2/beside.txt"), trash, dir / "data"));
  ASSERT_FALSE(trash_move(dir.write("caf\xC3\xA9 x.txt"), trash, dir / "data"));
  EXPECT_EQ(recorded_path(trash + "/info/inside.txt.trashinfo"), "inside.txt");
  EXPECT_EQ(recorded_path(trash + "/info/beside.txt.trashinfo"), dir / "data2/beside.txt");
  EXPECT_EQ(recorded_path(trash + "/info/caf\xC3\xA9 x.txt.trashinfo"), trashinfo_encode(dir / "caf\xC3\xA9 x.txt"));
}

// Renaming a folder into its own Trash subfolder fails with EINVAL. Afterwards info/ must exist
// but hold no record; fs::is_empty would throw if info/ were missing.
TEST(SafeDeleteFreedesktopTrash, FailedMoveLeavesTheItemAndNoRecord) {
  TestDir dir;
  // A directory cannot be moved into itself.
  const std::string item = dir / "item";
  dir.write("item/keep.txt", "kept");
  const Outcome failed = trash_move(item, item + "/Trash", dir.path());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, EINVAL);
  EXPECT_EQ(read_text(item + "/keep.txt"), "kept");
  EXPECT_TRUE(fs::is_empty(item + "/Trash/info"));

  // An entry of the chosen name without a record is never replaced.
  dir.write("Trash/files/orphan.txt", "old");
  const std::string orphan = dir.write("orphan.txt", "new");
  ASSERT_FALSE(trash_move(orphan, dir / "Trash", dir.path()));
  EXPECT_EQ(read_text(dir / "Trash/files/orphan.txt"), "old");
  EXPECT_EQ(read_text(dir / "Trash/files/orphan.1.txt"), "new");
}

// 0xFF is not valid UTF-8. The entry keeps the raw byte in its name, while the record stores %FF.
// Since dir.path() is the top folder, the recorded path is relative.
TEST(SafeDeleteFreedesktopTrash, NamesThatAreNotUtf8AreRecordedEscaped) {
  TestDir dir;
  const std::string odd = dir.write("odd\xFFname");
  ASSERT_FALSE(trash_move(odd, dir / "Trash", dir.path()));
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_EQ(recorded_path(dir / "Trash/info/odd\xFFname.trashinfo"), "odd%FFname");
}

// "tree" is a kept folder, so a file inside it also counts as KEPT. orphan.txt has no record and
// lonely.trashinfo has no entry; each is placed as ENTRY. Paths go through resolve_links because
// the function compares resolved paths.
TEST(SafeDeleteFreedesktopTrash, PlacesInTheTrash) {
  TestDir dir;
  FreedesktopTrash t{0, dir / "home", dir / "data", dir / "data/Trash"};
  dir.write("data/Trash/files/kept.txt");
  dir.write("data/Trash/info/kept.txt.trashinfo");
  dir.write("data/Trash/files/tree/inner.txt");
  dir.write("data/Trash/info/tree.trashinfo");
  dir.write("data/Trash/files/orphan.txt");
  dir.write("data/Trash/info/lonely.trashinfo");
  const std::string trash = resolve_links(dir / "data/Trash");
  const struct {
    std::string rel;
    TrashPlace place;
  } cases[] = {
      {"", TrashPlace::CONTAINER},
      {"/files", TrashPlace::CONTAINER},
      {"/info", TrashPlace::CONTAINER},
      {"/files/kept.txt", TrashPlace::KEPT},
      {"/info/kept.txt.trashinfo", TrashPlace::KEPT},
      {"/files/tree", TrashPlace::KEPT},
      {"/files/tree/inner.txt", TrashPlace::KEPT},
      {"/files/orphan.txt", TrashPlace::ENTRY},
      {"/info/lonely.trashinfo", TrashPlace::ENTRY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(freedesktop_trash_place(t, trash + c.rel), c.place) << c.rel;
  }
  EXPECT_EQ(freedesktop_trash_place(t, resolve_links(dir / "data")), TrashPlace::OUTSIDE);
  // Trash2 shares the prefix "Trash", but it is a different folder, so it is OUTSIDE.
  EXPECT_EQ(freedesktop_trash_place(t, resolve_links(dir / "data") + "/Trash2"), TrashPlace::OUTSIDE);
}

// The test needs /dev/shm to be on a different device than the default TestDir, and it is skipped
// when it is not. The dangling link must arrive in the trash as a link with the same target,
// without the copy following it.
TEST(SafeDeleteFreedesktopTrash, MoveAcrossDevicesCopiesThenRemoves) {
  TestDir shm("/dev/shm");
  TestDir dir;
  struct stat a{}, b{};
  ::stat(shm.path().c_str(), &a);
  ::stat(dir.path().c_str(), &b);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "no second device";
  const std::string tree = dir / "tree";
  dir.write("tree/sub/file.txt", "content");
  fs::create_symlink("/nonexistent-target", tree + "/dangling");
  ASSERT_FALSE(trash_move(tree, shm / "Trash", shm.path()));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(read_text(shm / "Trash/files/tree/sub/file.txt"), "content");
  EXPECT_EQ(fs::read_symlink(shm / "Trash/files/tree/dangling"), "/nonexistent-target");
  EXPECT_EQ(recorded_path(shm / "Trash/info/tree.trashinfo"), tree);
}

// The calls run in order against one volume. With no .Trash, .Trash-uid is created. A link to a
// sticky folder, or a real .Trash that is not sticky, is passed over. A real sticky .Trash gives
// .Trash/uid, which is created.
TEST(SafeDeleteFreedesktopTrash, VolumeTrashDirectory) {
  TestDir volume;
  const unsigned uid = ::getuid();
  const std::string own = volume / (".Trash-" + std::to_string(uid));
  std::string trash;
  ASSERT_FALSE(find_ext_volume_trash(volume.path(), uid, &trash));
  EXPECT_EQ(trash, own);
  EXPECT_EQ(mode_of(trash), 0700u);

  fs::create_directory(volume / "sticky-target");
  ::chmod((volume / "sticky-target").c_str(), 01777);
  fs::create_directory_symlink(volume / "sticky-target", volume / ".Trash");
  ASSERT_FALSE(find_ext_volume_trash(volume.path(), uid, &trash));
  EXPECT_EQ(trash, own);  // a link is never the shared trash

  fs::remove(volume / ".Trash");
  fs::create_directory(volume / ".Trash");
  ASSERT_FALSE(find_ext_volume_trash(volume.path(), uid, &trash));
  EXPECT_EQ(trash, own);  // not sticky
  ::chmod((volume / ".Trash").c_str(), 01777);
  ASSERT_FALSE(find_ext_volume_trash(volume.path(), uid, &trash));
  EXPECT_EQ(trash, volume / (".Trash/" + std::to_string(uid)));
  EXPECT_TRUE(fs::is_directory(trash));

  // A folder of the user's name in the shared trash that is not private:
  // the volume's .Trash-uid instead.
  ::chmod(trash.c_str(), 0777);
  ASSERT_FALSE(find_ext_volume_trash(volume.path(), uid, &trash));
  EXPECT_EQ(trash, own);
}

TEST(SafeDeleteFreedesktopTrash, VolumeTrashThatIsNotPrivateIsRefused) {
  const unsigned uid = ::getuid();
  const auto prepare = [&](const TestDir& volume, const std::string& how) {
    const std::string own = volume / (".Trash-" + std::to_string(uid));
    if (how == "world-writable") {
      fs::create_directory(own);
      ::chmod(own.c_str(), 0777);
    } else if (how == "link") {
      fs::create_directory(volume / "elsewhere");
      ::chmod((volume / "elsewhere").c_str(), 0700);
      fs::create_directory_symlink(volume / "elsewhere", own);
    } else if (how == "group-readable") {
      fs::create_directory(own);
      ::chmod(own.c_str(), 0750);
    }
  };
  // Each case uses a fresh volume with no .Trash, so .Trash-uid is the only candidate and refusing
  // it must end in PERMISSION.
  for (const std::string how : {"world-writable", "link", "group-readable"}) {
    TestDir volume;
    prepare(volume, how);
    std::string trash;
    const Outcome refused = find_ext_volume_trash(volume.path(), uid, &trash);
    ASSERT_TRUE(refused) << how;
    EXPECT_EQ(refused->kind, Error::Kind::PERMISSION) << how;
  }
}

// After 40 moves the entries are a.txt through a.39.txt. The foreign a.40.txt has no record and is
// skipped, so the next two items land at 41 and 42.
TEST(SafeDeleteFreedesktopTrash, ManyItemsOfOneNameGetConsecutiveEntries) {
  TestDir dir;
  const std::string trash = dir / "Trash";
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(trash_move(dir.write(std::to_string(i) + "/a.txt", std::to_string(i)), trash, dir.path()));
  // An entry without a record (left by someone else) is never overwritten.
  dir.write("Trash/files/a.40.txt", "not ours");
  ASSERT_FALSE(trash_move(dir.write("x/a.txt", "x"), trash, dir.path()));
  ASSERT_FALSE(trash_move(dir.write("y/a.txt", "y"), trash, dir.path()));
  EXPECT_EQ(read_text(trash + "/files/a.txt"), "0");
  EXPECT_EQ(read_text(trash + "/files/a.39.txt"), "39");
  EXPECT_EQ(read_text(trash + "/files/a.40.txt"), "not ours");
  EXPECT_EQ(read_text(trash + "/files/a.41.txt"), "x");
  EXPECT_EQ(read_text(trash + "/files/a.42.txt"), "y");
  EXPECT_EQ(recorded_path(trash + "/info/a.42.txt.trashinfo"), "y/a.txt");
}

// uid is 0, and the home folder and the item lie in the same TestDir, so the home trash under
// home/.local/share is the one used. An item that does not exist makes the call fail with ENOENT.
TEST(SafeDeleteFreedesktopTrash, HomeTrashForTheHomeDevice) {
  TestDir dir;
  FreedesktopTrash t{0, dir / "home", dir / "home/.local/share", dir / "home/.local/share/Trash"};
  fs::create_directories(t.home);
  const std::string item = dir.write("work/a.txt", "a");
  ASSERT_FALSE(freedesktop_platform_trash(t, item));
  EXPECT_EQ(read_text(t.home_trash + "/files/a.txt"), "a");
  EXPECT_EQ(recorded_path(t.home_trash + "/info/a.txt.trashinfo"), item);
  const Outcome missing = freedesktop_platform_trash(t, dir / "work/absent");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, ENOENT);
}

}  // namespace
}  // namespace klimora::safedelete
