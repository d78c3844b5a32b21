/*
 * Exercises SftpClient against a local server behind PipeStream: round trips, pipelined reads,
 * several files read in one call, short answers, attributes, directories, renames, and the status
 * or link errors it raises. Two wrapper streams sit between a client and its pipe: CountingStream
 * records every write and its packet type, so a test can see how many requests went out before a
 * read, and ShortReadsStream rewrites DATA answers so the client must ask again for the rest. The
 * fixture gives each test a fresh TempDir and a client from local_sftp(); tests that need a
 * wrapper build their own SftpClient on it.
 */
#include "controller/sftp_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "controller/link_error.h"
#include "testing/pipe_stream.h"
#include "testing/test_support.h"

namespace klimora::controller {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Deterministic for a given seed, so a failing size can be reproduced; each byte is the low eight
// bits of one mt19937 output.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A ByteStream that counts what passes, to see the requests in flight.
class CountingStream : public ByteStream {
 public:
  explicit CountingStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  void write(std::string_view b) override {
    ++writes;
    // Byte 4 follows the four-byte length, so this is the packet type only when a write carries
    // one whole packet from its start; writes of four bytes or fewer add no type.
    if (b.size() > 4) types.push_back(static_cast<uint8_t>(b[4]));
    // A burst counts writes since the last read, so the longest burst is the most requests sent
    // before the client waited for any answer.
    longest_burst = std::max(longest_burst, ++burst);
    inner_->write(b);
  }
  size_t read_some(char* buf, size_t n) override {
    ++reads;
    // Any read ends the current burst, including one that returns early.
    burst = 0;
    return inner_->read_some(buf, n);
  }
  void close() noexcept override { inner_->close(); }
  int writes = 0, reads = 0;
  int burst = 0, longest_burst = 0;  // writes with no read in between
  std::vector<uint8_t> types;         // the request type of each write
  // Counts writes of one packet type, e.g. OPEN or CLOSE in the several-files test.
  int count(uint8_t type) const { return static_cast<int>(std::count(types.begin(), types.end(), type)); }

 private:
  std::unique_ptr<ByteStream> inner_;
};

// A ByteStream that passes the server's answers on, but cuts every
// `every`-th DATA answer to a third of its data, as a server may answer a
// read short: the client must ask the rest again, and the data after such a
// gap arrives before the gap's own.
class ShortReadsStream : public ByteStream {
 public:
  // `every` must not be zero, since it divides the DATA answer count in next_packet; 1 cuts every
  // eligible answer, 3 every third.
  ShortReadsStream(std::unique_ptr<ByteStream> inner, int every) : inner_(std::move(inner)), every_(every) {}
  void write(std::string_view b) override { inner_->write(b); }
  size_t read_some(char* buf, size_t n) override {
    while (out_.empty()) next_packet();
    // Hands out buffered answer bytes in whatever pieces the caller asks for, so a rewritten
    // packet reaches the client like any other.
    const size_t k = std::min(n, out_.size());
    std::memcpy(buf, out_.data(), k);
    out_.erase(0, k);
    return k;
  }
  void close() noexcept override { inner_->close(); }
  int shortened = 0;

 private:
  static uint32_t u32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    // Big-endian, as SFTP encodes its lengths and counts.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  static void put_u32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
  }
  void need(size_t n) {
    char b[65536];
    while (in_.size() < n) in_.append(b, inner_->read_some(b, sizeof b));
  }
  void next_packet() {
    constexpr uint8_t DATA = 103;
    need(4);
    // The length field excludes its own four bytes, so a whole packet is 4 + len bytes.
    const size_t len = u32(in_, 0);
    need(4 + len);
    std::string pkt = in_.substr(0, 4 + len);
    in_.erase(0, 4 + len);
    // len >= 9 makes the packet at least 13 bytes, so the data count at offset 9 (after type and
    // request id) can be read; answers of one byte are never cut, so a cut always leaves something
    // out.
    if (len >= 9 && static_cast<uint8_t>(pkt[4]) == DATA && u32(pkt, 9) > 1 && ++data_replies_ % every_ == 0) {
      // Never nothing: an empty answer would say the file ends there.
      const uint32_t kept = std::max(1u, u32(pkt, 9) / 3);
      pkt.resize(13 + kept);
      // The length field and the data count are both rewritten so the client still parses a
      // well-formed DATA answer.
      put_u32(pkt, 0, static_cast<uint32_t>(pkt.size() - 4));
      put_u32(pkt, 9, kept);
      ++shortened;
    }
    out_ += pkt;
  }
  std::unique_ptr<ByteStream> inner_;
  int every_;
  int data_replies_ = 0;
  std::string in_, out_;
};

class SftpClientTest : public ::testing::Test {
 protected:
  // Every test starts on a new client, so state left by one test cannot reach the next.
  void SetUp() override { sftp = local_sftp(); }
  TempDir dir;
  std::unique_ptr<SftpClient> sftp;
};

TEST_F(SftpClientTest, HandshakeOffersPosixRename) {
  EXPECT_EQ(sftp->server_version(), 3u);
  EXPECT_TRUE(sftp->has_posix_rename());
}

TEST_F(SftpClientTest, MultiMegabyteRoundTrip) {
  // Sizes around the chunk size and a multi-megabyte file, also not a multiple of it.
  for (size_t size : {size_t{0}, size_t{1}, size_t{SFTP_CHUNK - 1}, size_t{SFTP_CHUNK}, size_t{SFTP_CHUNK + 1},
                      size_t{5 * 1024 * 1024 + 123}}) {
    // Sizes of zero, one, one under, at and one over SFTP_CHUNK, and several megabytes, cover an
    // empty file, a partial last chunk and an exact multiple.
    SCOPED_TRACE(size);
    // Seeding by size gives each file different contents, so data landing in the wrong file would
    // show.
    std::string data = random_bytes(size, static_cast<unsigned>(size));
    std::string path = dir / ("f" + std::to_string(size));
    sftp->write_file(path, data);
    // Checking the file on disk and the read back apart tells a write fault from a read fault.
    EXPECT_EQ(slurp(path), data);
    EXPECT_EQ(sftp->read_file(path), data);
  }
}

TEST_F(SftpClientTest, ReadsAreInFlightTogether) {
  auto counting = std::make_unique<CountingStream>(std::make_unique<PipeStream>());
  CountingStream* c = counting.get();
  SftpClient client(std::move(counting));
  std::string data = random_bytes(4 * 1024 * 1024, 7);
  std::string path = dir / "big";
  spit(path, data);
  // Resetting after the handshake so only this test's requests are counted.
  c->writes = 0;
  std::string handle = client.open(path, SFTP_READ);
  // Whole chunks only: 4 MiB divided by the server's read size, rounded down.
  const int chunks = static_cast<int>(data.size() / client.read_chunk());
  int before = c->writes;
  // The burst is reset after open, so only the read requests are measured.
  c->longest_burst = 0;
  EXPECT_EQ(client.read_handle_all(handle), data);
  client.close(handle);
  // One write per request: every chunk and the end-of-file probe.
  EXPECT_GE(c->writes - before, chunks + 1);
  // Once the size is known the rest of the file is asked for at once.
  EXPECT_GE(c->longest_burst, chunks - 4);
}

// Several files in one go: opens together, closes answered during the next
// read, every file whole and in order; a refusal for one file comes after
// the files before it, leaves no handle open and the client in step.
TEST_F(SftpClientTest, SeveralFilesAreReadWithTheirOpensAndClosesOverlapped) {
  // SFTP packet types of the open and close requests.
  constexpr uint8_t OPEN = 3, CLOSE = 4;
  // An empty file, a small one and ones of several chunks, including an exact multiple of
  // SFTP_MAX_READ.
  const std::vector<std::string> contents = {random_bytes(3 * 1024 * 1024 + 5, 11), "", random_bytes(700, 12),
                                             random_bytes(SFTP_MAX_READ * 2, 13)};
  std::vector<std::string> paths;
  for (size_t i = 0; i < contents.size(); ++i) {
    paths.push_back(dir / ("doc" + std::to_string(i)));
    spit(paths.back(), contents[i]);
  }
  ::mkdir((dir / "folder").c_str(), 0755);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    // Also the number of deliveries expected before the exception, so files after a refusal must
    // not be delivered.
    size_t delivered;                  // files delivered before the refusal (all: none)
    std::optional<SftpStatus> refusal;
  } cases[] = {
      {"all four", paths, 4, std::nullopt},
      {"the third missing", {paths[0], paths[1], dir / "missing", paths[3]}, 2, SftpStatus::NoSuchFile},
      {"the first missing", {dir / "missing", paths[0]}, 0, SftpStatus::NoSuchFile},
      {"a folder opens but does not read", {paths[2], dir / "folder", paths[0]}, 1, SftpStatus::Failure},
      {"none", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counting = std::make_unique<CountingStream>(std::make_unique<PipeStream>());
    CountingStream* counter = counting.get();
    SftpClient client(std::move(counting));
    // The constructor's handshake writes come first; clearing them lets index 0 be the first open.
    counter->types.clear();  // the handshake's
    std::vector<std::string> got;
    // Delivery must come in path order: index i may only arrive once i files have been delivered.
    auto deliver = [&](size_t i, std::string&& bytes) {
      EXPECT_EQ(i, got.size());
      got.push_back(std::move(bytes));
    };
    if (c.refusal) {
      try {
        client.read_files(c.paths, deliver);
        // Reached only if read_files returned without throwing.
        ADD_FAILURE() << "no refusal";
      } catch (const SftpError& e) {
        EXPECT_EQ(e.status(), *c.refusal) << e.what();
      }
    } else {
      client.read_files(c.paths, deliver);
    }
    ASSERT_EQ(got.size(), c.delivered);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], slurp(c.paths[i])) << i;
    // The opens went out before anything was read.
    const size_t opens = c.paths.size();
    ASSERT_GE(counter->types.size(), opens);
    for (size_t i = 0; i < opens; ++i) EXPECT_EQ(counter->types[i], OPEN) << i;
    // Every handle the server gave was closed.
    const int refused_opens = c.refusal == SftpStatus::NoSuchFile ? 1 : 0;
    EXPECT_EQ(counter->count(CLOSE), counter->count(OPEN) - refused_opens);
    // No reply was left behind: the client goes on in step.
    EXPECT_EQ(client.read_file(paths[2]), contents[2]);
  }
}

// Answers cut short anywhere in a file, the last chunk's included: what is
// missing is asked again and lands in its place, one file or several.
TEST_F(SftpClientTest, ReadsAnsweredShortComeWhole) {
  const std::vector<std::string> contents = {random_bytes(3 * 1024 * 1024 + 17, 21), random_bytes(5000, 22),
                                             random_bytes(SFTP_MAX_READ * 2, 23)};
  std::vector<std::string> paths;
  for (size_t i = 0; i < contents.size(); ++i) {
    paths.push_back(dir / ("short" + std::to_string(i)));
    spit(paths.back(), contents[i]);
  }
  // 1 cuts every DATA answer; 7 leaves long runs whole, so gaps fall at different places, the last
  // chunk included.
  for (int every : {1, 2, 3, 7}) {
    SCOPED_TRACE(every);
    auto stream = std::make_unique<ShortReadsStream>(std::make_unique<PipeStream>(), every);
    ShortReadsStream* cut = stream.get();
    SftpClient client(std::move(stream));
    // The single-file path is checked first, then the several-files path on the same client and
    // stream.
    EXPECT_TRUE(client.read_file(paths[0]) == contents[0]);
    std::vector<std::string> got;
    client.read_files(paths, [&](size_t, std::string&& bytes) { got.push_back(std::move(bytes)); });
    ASSERT_EQ(got.size(), contents.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == contents[i]) << i << ": " << got[i].size() << " bytes";
    // Proves the wrapper cut something, so a pass is not due to untouched answers.
    EXPECT_GT(cut->shortened, 0);
  }
}

TEST_F(SftpClientTest, ReadsUseTheServersLargestRead) {
  // OpenSSH's sftp-server offers limits@openssh.com with reads of 255 KiB.
  ASSERT_TRUE(sftp->extensions().count("limits@openssh.com"));
  // Strictly above SFTP_CHUNK shows the server's limit was taken, and at most SFTP_MAX_READ shows
  // it was capped.
  EXPECT_GT(sftp->read_chunk(), SFTP_CHUNK);
  EXPECT_LE(sftp->read_chunk(), SFTP_MAX_READ);
}

TEST_F(SftpClientTest, AFileRewrittenUnderAnOpenHandleIsReadAsItIsNow) {
  // Grown and shrunk: the result is sized from the file, never from an older size.
  std::string path = dir / "moving";
  std::string data = random_bytes(3 * 1024 * 1024 + 17, 3);
  spit(path, data);
  // The handle is opened before the file grows, so any size learned at open is older than the
  // contents.
  std::string handle = sftp->open(path, SFTP_READ);
  std::string grown = data + random_bytes(1024 * 1024 + 5, 4);
  spit(path, grown);
  EXPECT_EQ(sftp->read_handle_all(handle), grown);
  sftp->close(handle);

  handle = sftp->open(path, SFTP_READ);
  // Here the size is known beforehand and the file then shrinks to 1000 bytes.
  ASSERT_EQ(sftp->fstat(handle).size, grown.size());
  spit(path, data.substr(0, 1000));
  EXPECT_EQ(sftp->read_handle_all(handle), data.substr(0, 1000));
  sftp->close(handle);
}

TEST_F(SftpClientTest, WriteReplacesContentAndKeepsMode) {
  std::string path = dir / "keep";
  spit(path, "old content that is longer than the new one");
  // A mode the client would not set itself, so keeping it shows the file was rewritten in place of
  // being replaced.
  chmod(path.c_str(), 0640);
  sftp->write_file(path, "new");
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST_F(SftpClientTest, StatLstatFstat) {
  std::string path = dir / "s";
  spit(path, "12345");
  chmod(path.c_str(), 0664);
  std::string link = dir / "l";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);

  SftpAttrs a = sftp->stat(path);
  EXPECT_EQ(a.size, 5u);
  EXPECT_TRUE(a.is_regular());
  // Only the permission bits are compared; the type bits sit above 07777.
  EXPECT_EQ(*a.permissions & 07777, 0664u);
  EXPECT_EQ(a.uid, getuid());
  EXPECT_EQ(a.gid, getgid());
  EXPECT_TRUE(a.mtime.has_value());

  EXPECT_TRUE(sftp->stat(link).is_regular());
  SftpAttrs l = sftp->lstat(link);
  // 0170000 is the POSIX file type mask and 0120000 the symbolic link type, so lstat reports the
  // link itself while stat followed it.
  EXPECT_EQ(*l.permissions & 0170000, 0120000u);

  std::string h = sftp->open(path, SFTP_READ);
  EXPECT_EQ(sftp->fstat(h).size, 5u);
  sftp->close(h);
}

TEST_F(SftpClientTest, SetstatModesAndTimes) {
  std::string path = dir / "m";
  spit(path, "x");
  // 02775 carries the set-group-id bit and 0444 leaves no write bit, so modes outside the common
  // cases are also carried across.
  for (uint32_t mode : {0600u, 0664u, 0755u, 02775u, 0444u}) {
    SCOPED_TRACE(mode);
    SftpAttrs a;
    a.permissions = mode;
    sftp->setstat(path, a);
    EXPECT_EQ(mode_of(path), mode);
    EXPECT_EQ(*sftp->stat(path).permissions & 07777, mode);
  }
  SftpAttrs t;
  t.atime = 1000000000;
  t.mtime = 1234567890;
  sftp->setstat(path, t);
  // Only the modification time is checked against the file system; the access time is set
  // alongside.
  EXPECT_EQ(testing::stat_of(path).st_mtime, 1234567890);

  std::string h = sftp->open(path, SFTP_READ);
  SftpAttrs m;
  m.permissions = 0640;
  // fsetstat works on the handle, so the mode changes while the file is open for reading.
  sftp->fsetstat(h, m);
  sftp->close(h);
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST_F(SftpClientTest, OwnerChangeToOwnIdsSucceeds) {
  std::string path = dir / "o";
  spit(path, "x");
  SftpAttrs a;
  a.uid = getuid();
  a.gid = getgid();
  // Setting the ids the file already has is allowed to an unprivileged user, so this needs no
  // root.
  EXPECT_NO_THROW(sftp->setstat(path, a));
}

TEST_F(SftpClientTest, MkdirReaddirRemoveRmdir) {
  std::string sub = dir / "sub";
  sftp->mkdir(sub);
  EXPECT_TRUE(sftp->stat(sub).is_dir());
  std::set<std::string> want;
  // 300 entries span several directory read answers, so the listing must keep reading until the
  // end.
  for (int i = 0; i < 300; ++i) {  // several readdir batches
    std::string name = "file_" + std::to_string(i) + ".dat";
    spit(std::filesystem::path(sub) / name, "x");
    want.insert(name);
  }
  std::set<std::string> got;
  for (const auto& e : sftp->list_dir(sub)) {
    // The server's listing may include the directory itself and its parent.
    if (e.name == "." || e.name == "..") continue;
    got.insert(e.name);
    EXPECT_TRUE(e.attrs.is_regular());
  }
  EXPECT_EQ(got, want);
  for (const auto& n : want) sftp->remove(sub + "/" + n);
  sftp->rmdir(sub);
  EXPECT_FALSE(std::filesystem::exists(sub));
}

TEST_F(SftpClientTest, PlainRenameRefusedOverExistingFilePosixRenameReplaces) {
  std::string a = dir / "a", b = dir / "b";
  spit(a, "new");
  spit(b, "old");
  // Plain rename is refused when the target exists, and the target stays untouched.
  EXPECT_THROW(sftp->rename(a, b), SftpError);
  EXPECT_EQ(slurp(b), "old");
  // posix_rename replaces the target in one step and the source name disappears.
  sftp->posix_rename(a, b);
  EXPECT_EQ(slurp(b), "new");
  EXPECT_FALSE(std::filesystem::exists(a));

  std::string c = dir / "c";
  sftp->rename(b, c);  // plain rename to a free name works
  EXPECT_EQ(slurp(c), "new");
}

struct ErrorCase {
  const char* name;
  // Each case gets the client and the test directory, so one table can run operations of any kind.
  std::function<void(SftpClient&, const std::string&)> op;
  SftpStatus status;
};

TEST_F(SftpClientTest, ErrorsCarryStatusCodes) {
  std::string d = dir.str();
  spit(dir / "ro_dir_file", "x");
  std::filesystem::create_directory(dir / "full");
  spit(dir / "full/x", "x");
  std::vector<ErrorCase> cases = {
      {"read missing", [](SftpClient& s, const std::string& d) { s.read_file(d + "/missing"); },
       SftpStatus::NoSuchFile},
      {"stat missing", [](SftpClient& s, const std::string& d) { s.stat(d + "/missing"); }, SftpStatus::NoSuchFile},
      {"remove missing", [](SftpClient& s, const std::string& d) { s.remove(d + "/missing"); },
       SftpStatus::NoSuchFile},
      {"opendir missing", [](SftpClient& s, const std::string& d) { s.list_dir(d + "/missing"); },
       SftpStatus::NoSuchFile},
      {"write into missing dir", [](SftpClient& s, const std::string& d) { s.write_file(d + "/no/f", "x"); },
       SftpStatus::NoSuchFile},
      {"mkdir existing", [](SftpClient& s, const std::string& d) { s.mkdir(d + "/full"); }, SftpStatus::Failure},
      {"rmdir not empty", [](SftpClient& s, const std::string& d) { s.rmdir(d + "/full"); }, SftpStatus::Failure},
  };
  // Every case runs on the same client, so a refusal that left an answer unread would break the
  // next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.op(*sftp, d);
      ADD_FAILURE() << "no error";
    } catch (const SftpError& e) {
      EXPECT_EQ(e.status(), c.status) << e.what();
    }
  }
  // The client is still usable after refusals.
  EXPECT_TRUE(sftp->stat(d).is_dir());
}

TEST_F(SftpClientTest, PermissionDeniedWhenNotRoot) {
  // Root would succeed in writing a read-only file, so the expected refusal cannot be produced.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  std::string path = dir / "locked";
  spit(path, "x");
  chmod(path.c_str(), 0444);
  try {
    sftp->write_file(path, "y");
    ADD_FAILURE();
  } catch (const SftpError& e) {
    EXPECT_EQ(e.status(), SftpStatus::PermissionDenied);
  }
}

TEST_F(SftpClientTest, ServerGoneIsALinkError) {
  PipeStream::Options o;
  auto stream = std::make_unique<PipeStream>(o);
  pid_t pid = stream->pid();
  SftpClient client(std::move(stream));
  // The server process dies after the handshake, so the next request finds the link gone.
  kill(pid, SIGKILL);
  EXPECT_THROW(client.stat(dir.str()), LinkError);
  // and it stays unusable
  EXPECT_THROW(client.stat(dir.str()), LinkError);
}

TEST_F(SftpClientTest, CutMidWriteIsALinkError) {
  PipeStream::Options o;
  // The stream breaks 200 KiB into a 2 MiB write, well before the data is all sent.
  o.cut_after_bytes = 200 * 1024;
  auto client = local_sftp(o);
  std::string path = dir / "cut";
  EXPECT_THROW(client->write_file(path, random_bytes(2 * 1024 * 1024, 3)), LinkError);
}

TEST_F(SftpClientTest, NotAnSftpServer) {
  PipeStream::Options o;
  // A program that exits at once sends no SFTP version, so opening the client fails during its
  // handshake.
  o.server = "/bin/true";
  EXPECT_THROW(local_sftp(o), LinkError);
}

}  // namespace
}  // namespace klimora::controller
