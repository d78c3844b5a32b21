/*
 * Tests for the whole-file operations, run through a client from local_sftp against a temporary
 * folder that the test also reads and writes directly. They cover lossy reading of stray bytes,
 * writing text into new and existing files, in-place uploads that must keep mode and owner (with
 * and without posix-rename), a link cut mid-transfer, writing local copies, and taking the last
 * part of a path.
 */
#include "controller/file_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "controller/link_error.h"
#include "testing/pipe_stream.h"
#include "testing/test_support.h"
#include "json/json.h"

namespace klimora::controller {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::stat_of;
using testing::TempDir;

// The client and the checks share one folder: a file made with spit is what the client reads, and
// a file the client writes is what slurp and mode_of inspect.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { sftp = local_sftp(); }
  TempDir dir;
  std::unique_ptr<SftpClient> sftp;
};

TEST_F(FileOpsTest, ReadJsonDropsAndReadTextReplacesAStrayByte) {
  std::string path = dir / "doc.cfg";
  // The stray byte sits inside a string value, so both readers still reach a valid document:
  // read_json drops it and the name runs straight into "A", while read_text puts the replacement
  // character in its place.
  spit(path, "{\"Name\":\"客厅\xff" "A\",\"n\":1}");
  json::Value doc = read_json(*sftp, path);
  EXPECT_EQ(doc.find("Name")->as_string(), "客厅A");
  EXPECT_EQ(doc.find("n")->as_int(), 1);
  EXPECT_EQ(read_text(*sftp, path), "{\"Name\":\"客厅\xEF\xBF\xBD" "A\",\"n\":1}");
}

TEST_F(FileOpsTest, ReadJsonRefusesAByteOrderMark) {
  std::string path = dir / "bom.cfg";
  // Dropping undecodable sequences does not strip a leading byte order mark, so the parser still
  // meets it and throws.
  spit(path, "\xEF\xBB\xBF{}");
  EXPECT_THROW(read_json(*sftp, path), json::ParseError);
}

TEST_F(FileOpsTest, ReadMissingFileFails) {
  EXPECT_THROW(read_json(*sftp, dir / "missing"), SftpError);
  EXPECT_THROW(read_text(*sftp, dir / "missing"), SftpError);
}

TEST_F(FileOpsTest, WriteTextCreatesAndKeepsModeOfExisting) {
  std::string fresh = dir / "fresh";
  write_text(*sftp, fresh, "新的");
  EXPECT_EQ(slurp(fresh), "新的");

  std::string old = dir / "old";
  spit(old, "a much longer previous content");
  // 02775 carries the set-group-id bit, and the shorter text checks that the old tail is truncated
  // rather than left behind.
  chmod(old.c_str(), 02775);
  write_text(*sftp, old, "short");
  EXPECT_EQ(slurp(old), "short");
  EXPECT_EQ(mode_of(old), 02775u);
}

struct UploadCase {
  unsigned mode;
  std::vector<std::string> server_args;  // -P denies posix-rename: the fallback path
};

// The set-id modes check that the owner is set before the permission bits, since changing the
// owner clears them. The last case denies posix-rename, so upload replaces the file by plain
// renames.
TEST_F(FileOpsTest, UploadReplacesInPlaceKeepingModeAndOwner) {
  const std::vector<UploadCase> cases = {
      {0664, {}},
      {0640, {}},
      {02664, {}},
      {02775, {}},
      {04755, {}},
      {0664, {"-P", "posix-rename"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.server_args.empty() ? "" : " fallback"));
    PipeStream::Options o;
    o.args = c.server_args;
    auto s = local_sftp(o);
    std::string path = dir / "ClimateSystem.cfg";
    spit(path, std::string(100000, 'o'));
    // Only root may give the file another owner; other accounts run the same cases without the
    // owner checks.
    bool as_root = geteuid() == 0;
    if (as_root) {
      ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
    }
    chmod(path.c_str(), c.mode);  // after chown, which clears set-id bits
    ASSERT_EQ(mode_of(path), c.mode);
    // The new content is larger than the old file and is not a whole number of MiB.
    std::string bytes(3 * 1024 * 1024 + 7, 'n');

    EXPECT_EQ(upload(*s, path, bytes), path);
    EXPECT_EQ(slurp(path), bytes);
    EXPECT_EQ(mode_of(path), c.mode);
    if (as_root) {
      EXPECT_EQ(stat_of(path).st_uid, 1234u);
      EXPECT_EQ(stat_of(path).st_gid, 2345u);
    }
    // On both paths the temporary file is gone once the replacement succeeds.
    EXPECT_FALSE(std::filesystem::exists(path + TEMP_SUFFIX));
  }
}

TEST_F(FileOpsTest, UploadToMissingTargetFailsAndCreatesNothing) {
  std::string path = dir / "missing.cfg";
  try {
    // The stat of the target fails before any temporary file is written, so neither name exists
    // afterwards.
    upload(*sftp, path, "x");
    ADD_FAILURE();
  } catch (const SftpError& e) {
    EXPECT_EQ(e.status(), SftpStatus::NoSuchFile);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + TEMP_SUFFIX));
}

// The dry runs' local copies: a file there is replaced whole, and a folder
// that is not there is a failure, not a silent nothing.
TEST(WriteLocalFileTest, ReplacesTheWholeFileAndRefusesAMissingFolder) {
  TempDir dry;
  const std::filesystem::path file = dry.path() / "Devices.cfg";
  spit(file, "an older and longer text");
  write_local_file(file, "new");
  EXPECT_EQ(slurp(file), "new");
  EXPECT_THROW(write_local_file(dry.path() / "missing" / "Devices.cfg", "x"), std::runtime_error);
}

TEST_F(FileOpsTest, CutLinkLeavesTheOldFileIntact) {
  // Cut at several points of the transfer of the temporary file.
  for (uint64_t cut : {uint64_t{100}, uint64_t{300}, uint64_t{64 * 1024}, uint64_t{1024 * 1024}}) {
    SCOPED_TRACE(cut);
    std::string path = dir / "SystemConfig.cfg";
    std::string old = "{\"old\":true}";
    spit(path, old);
    chmod(path.c_str(), 0664);
    PipeStream::Options o;
    o.cut_after_bytes = cut;
    auto s = local_sftp(o);
    // Every cut falls while the temporary file is still being sent, so the rename is never reached
    // and the old bytes and mode stay.
    EXPECT_THROW(upload(*s, path, std::string(2 * 1024 * 1024, 'z')), LinkError);
    EXPECT_EQ(slurp(path), old);
    EXPECT_EQ(mode_of(path), 0664u);
  }
}

TEST_F(FileOpsTest, RemoteBasename) {
  const std::pair<const char*, const char*> cases[] = {
      {"/user/Data/Configuration/ClimateSystem.cfg", "ClimateSystem.cfg"},
      {"Locations.json", "Locations.json"},
      {"/a/b/", "b"},
      {"/", ""},
  };
  // "/" loses its trailing slash first, which leaves an empty path and an empty name.
  for (const auto& [in, out] : cases) EXPECT_EQ(remote_basename(in), out) << in;
}

}  // namespace
}  // namespace klimora::controller
