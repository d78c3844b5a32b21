// The platform pairs where the two systems differ: UTF-8 names, durable and
// private files, wiping, memory backed ahead of writing, calendar times and
// the console's lines and cuts.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/syscall.h>

#include <atomic>
#include <future>
#include <thread>
#endif

#include "common/app_dir.h"
#include "common/console.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/process.h"
#include "common/secrets.h"
#include "common/stop_signals.h"
#include "common/wall_clock.h"

namespace klimora::common {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed after.
class ScratchDir {
 public:
  ScratchDir() {
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() / ("klimora-platform-" + std::to_string(process_id()) + "-" + std::to_string(tick));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(PlatformTest, ProgramDirIsTheExecutablesDirectory) {
  const std::string exe = executable_path();
  const std::string dir = program_dir();
  EXPECT_TRUE(is_regular_file(exe)) << exe;
  EXPECT_EQ(path_from_utf8(exe).parent_path(), path_from_utf8(dir));
  EXPECT_TRUE(fs::is_directory(path_from_utf8(dir)));
}

TEST(PlatformTest, Utf8PathsRoundTripWithChineseNames) {
  for (const std::string name : {"运行日志.txt", "_备份", "交付单 2024.csv", "plain.json", "ä-ö ü"}) {
    const fs::path p = path_from_utf8(name);
    EXPECT_EQ(utf8_of(p), name);
    EXPECT_EQ(utf8_of(p.filename()), name);
  }
}

// The name reaches the file system as the same characters: written through
// the helper, listed back from the directory, read back by its UTF-8 name.
TEST(PlatformTest, FileUnderAChineseNameIsWrittenListedAndReadBack) {
  ScratchDir dir;
  const std::string name = "运行日志.txt";
  const std::string bytes = "[2024-01-01 00:00:00] 错误: 测试\n";
  write_file_durably(dir.path() / path_from_utf8(name), bytes);

  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir.path())) listed.push_back(utf8_of(e.path().filename()));
  ASSERT_EQ(listed, std::vector<std::string>{name});

  std::ifstream in(path_from_utf8(utf8_of(dir.path()) + "/" + name), std::ios::binary);
  ASSERT_TRUE(in);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  EXPECT_TRUE(is_regular_file(utf8_of(dir.path()) + "/" + name));
}

// The run log and the backups hold the customer's configuration: on POSIX
// they are the owner's alone, a file made earlier with a wider mode too.
TEST(PlatformTest, PrivateFilesAndFoldersAreTheOwnersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "the user's profile folder keeps them private on Windows";
#endif
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("klimora-private-" + std::to_string(process_id()));
  fs::remove_all(dir);
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  make_private_dir(dir / "a" / "b");
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "a" / "b"), 0700u);
  fs::permissions(dir / "a", fs::perms(0755));
  make_private_dir(dir / "a");
  EXPECT_EQ(mode(dir / "a"), 0700u);

  ASSERT_TRUE(append_private_file(dir / "log.txt", "one\n"));
  EXPECT_EQ(mode(dir / "log.txt"), 0600u);
  fs::permissions(dir / "log.txt", fs::perms(0644));
  ASSERT_TRUE(append_private_file(dir / "log.txt", "two\n"));
  EXPECT_EQ(mode(dir / "log.txt"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "log.txt"), 8u);

  write_private_file(dir / "f", "x");
  EXPECT_EQ(mode(dir / "f"), 0600u);
  fs::permissions(dir / "f", fs::perms(0644));
  write_private_file(dir / "f", "yz");
  EXPECT_EQ(mode(dir / "f"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "f"), 2u);
  fs::remove_all(dir);
}

TEST(PlatformTest, WipeClearsEveryByte) {
  std::string secret = "hunter2-密码";
  const size_t size = secret.size();
  wipe(secret);
  EXPECT_EQ(secret, std::string(size, '\0'));
}

// Backing a block ahead of writing never touches what it holds, whatever
// the block's edges: only pages wholly inside it are asked for.
TEST(PlatformTest, PopulatingABlockKeepsWhatItHolds) {
  std::string block(3 * 1024 * 1024 + 4099, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string before = block;
  for (auto [from, n] : {std::pair<size_t, size_t>{0, block.size()}, {1, block.size() - 2}, {4095, 3}, {17, 0}}) {
    populate_for_writing(block.data() + from, n);
    EXPECT_TRUE(block == before) << from << "+" << n;
  }
  // A fresh block, populated and then written whole, reads back as written.
  std::string fresh;
  fresh.reserve(before.size());
  populate_for_writing(fresh.data(), before.size());
  fresh.append(before);
  EXPECT_TRUE(fresh == before);
}

TEST(PlatformTest, LocalAndUtcTimesAgreeOnTheClock) {
  const std::tm utc = utc_tm(86400 + 3661);  // 1970-01-02 01:01:01 UTC
  EXPECT_EQ(utc.tm_year, 70);
  EXPECT_EQ(utc.tm_mday, 2);
  EXPECT_EQ(utc.tm_hour, 1);
  EXPECT_EQ(utc.tm_min, 1);
  EXPECT_EQ(utc.tm_sec, 1);
  const std::tm local = local_tm(86400 + 3661);
  EXPECT_EQ(local.tm_min % 15, utc.tm_min % 15);  // zones differ by quarter hours
  EXPECT_EQ(local.tm_sec, 1);
}

#ifndef _WIN32
// Standard input replaced by a pipe for one test; the write end stays open
// until `close_input`, so a read that waits for it would wait for ever.
class PipedStdin {
 public:
  PipedStdin() {
    saved_ = ::dup(STDIN_FILENO);
    EXPECT_EQ(::pipe(ends_), 0);
    ::dup2(ends_[0], STDIN_FILENO);
    ::close(ends_[0]);
  }
  ~PipedStdin() {
    close_input();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  void send(std::string_view bytes) { ASSERT_EQ(::write(ends_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void close_input() {
    if (ends_[1] >= 0) ::close(ends_[1]);
    ends_[1] = -1;
  }

 private:
  int saved_ = -1;
  int ends_[2] = {-1, -1};
};

TEST(PlatformTest, ConsoleLinesLoseTheirLineEndsAndTheLastNeedsNone) {
  PipedStdin in;
  in.send("一\r\n\ntwo\nlast");
  in.close_input();
  begin_console_prompt();
  std::vector<std::optional<std::string>> got;
  for (int i = 0; i < 5; ++i) got.push_back(read_console_line());
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"一", "", "two", "last", std::nullopt}));
}

// An interrupt that comes after the prompt's text but before its read
// began must still end the read: the installer's Ctrl-C is never lost.
TEST(PlatformTest, ACutBeforeTheReadBeganEndsItAndANewPromptForgetsIt) {
  on_interrupt([] {});  // makes the wake-up pipe, as every command line does
  PipedStdin in;
  begin_console_prompt();
  cut_console_read();
  EXPECT_EQ(read_console_line(), std::nullopt);  // nothing typed, input still open
  begin_console_prompt();
  in.send("y\n");
  EXPECT_EQ(read_console_line(), "y");
  signal(SIGINT, SIG_DFL);
}

#ifdef __linux__
// Whether the thread is blocked in the wait of a console read (poll).
bool waiting_in_poll(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(f >> number)) return false;  // "running", or not in a system call
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// The stop handler's cut comes while the read already waits, from another
// thread, with the input still open: the waiting read ends at once, as if
// the input had ended. A cut that only set its flag would leave it waiting
// for a line that never comes.
TEST(PlatformTest, ACutWhileTheReadWaitsEndsIt) {
  if (!std::ifstream("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/syscall"))
    GTEST_SKIP() << "this system does not show which system call a thread waits in";
  on_interrupt([] {});
  PipedStdin in;
  begin_console_prompt();
  std::atomic<pid_t> tid{0};
  std::promise<std::optional<std::string>> result;
  std::future<std::optional<std::string>> got = result.get_future();
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    result.set_value(read_console_line());
  });
  while (tid.load() == 0 || !waiting_in_poll(tid.load())) {
    if (got.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    std::this_thread::yield();
  }
  if (got.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    reader.join();
    FAIL() << "the read ended before the cut";
  }
  cut_console_read();
  // A bound against a hang only: the woken read returns at once.
  const bool woken = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(woken) << "the waiting read was never woken by the cut";
  if (!woken) in.send("unblock\n");  // lets the reader end
  reader.join();
  EXPECT_EQ(got.get(), std::nullopt);
  begin_console_prompt();
  signal(SIGINT, SIG_DFL);
}
#endif
#endif

}  // namespace
}  // namespace klimora::common
