/*
 * Checks the safe-delete layer's log and report lines, how it loads the bulk-replay file, and the
 * rules `SafeDelete` applies to each kind of removal. The fixture connects a `Broker` client to an
 * in-process `TestBroker` whose replies are queued per test, so each removal either goes through
 * the broker or runs the counted native step. An empty `Outcome` means success, and a set one
 * carries the error's text, code and flags. The last test captures stderr to check when the
 * sandbox-denial line is printed.
 */
#include "safedelete/safe_delete.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "safedelete/paths.h"
#include "safedelete/test_broker.h"
#include "safedelete/test_dir.h"

namespace klimora::safedelete {
namespace {

TEST(SafeDeleteLines, FailClosedLine) {
  // Bytes above 0x7F are expected to pass into the line as they are, while double quotes in the
  // detail are escaped with a backslash.
  EXPECT_EQ(fail_closed_line("/w/caf\xC3\xA9", "trash-failed", "No space: \"x\""),
            "[safe-delete][SAFE_DELETE_FAIL_CLOSED] {\"target\": \"/w/caf\xC3\xA9\", \"reason\": \"trash-failed\", "
            "\"detail\": \"No space: \\\"x\\\"\"}");
  // An empty detail drops the "detail" key altogether rather than writing an empty string.
  EXPECT_EQ(fail_closed_line("/w", "trash-failed", ""),
            "[safe-delete][SAFE_DELETE_FAIL_CLOSED] {\"target\": \"/w\", \"reason\": \"trash-failed\"}");
}

TEST(SafeDeleteLines, ReportLine) {
  // The report line is compact JSON with no spaces, ends in a line feed, always names the runtime
  // "native", and writes the timestamp as a bare integer.
  EXPECT_EQ(report_line("trash", "/w/\xE6\x97\xA5.txt", 1700000000123),
            "{\"operation\":\"trash\",\"runtime\":\"native\",\"path\":\"/w/\xE6\x97\xA5.txt\",\"timestamp\":1700000000123}\n");
}

TEST(SafeDeleteReplay, OnlyAnArrayOfTextsCounts) {
  TestDir dir;
  // Only string elements of a top-level array count: in the first case 3 and null are skipped,
  // leaving 2. An object, truncated JSON or a bare string each yield nothing.
  const std::pair<std::string, size_t> cases[] = {
      {"[\"" + dir / "a" + "\", 3, null, \"" + dir / "./b/../c" + "\"]", 2},
      {"{\"paths\": []}", 0},
      {"[\"/a\",", 0},
      {"\"/a\"", 0},
  };
  for (const auto& [text, count] : cases) {
    // The same file name is rewritten for each case, so each load sees only that case's text.
    const std::string file = dir.write("replay.json", text);
    EXPECT_EQ(load_bulk_replay_paths(file).size(), count) << text;
  }
  const auto paths = load_bulk_replay_paths(dir.write("replay.json", "[\"" + dir / "./b/../c" + "\"]"));
  // The stored key is the compared form of the path, so "./b/../c" matches `path_for_compare` of
  // dir/c.
  EXPECT_EQ(paths.count(*path_for_compare(dir / "c")), 1u);
  // A missing file or no file name gives an empty set, not an error.
  EXPECT_TRUE(load_bulk_replay_paths(dir / "absent.json").empty());
  EXPECT_TRUE(load_bulk_replay_paths(std::nullopt).empty());
}

// The rules in this process, where nothing reaches the trash: the broker
// performs or refuses the deletions, or the native operation runs.
class SafeDeleteRules : public ::testing::Test {
 protected:
  // The replay file lists gone.txt, so a later removal of that missing file counts as replayed.
  // The socket path matches the `broker` member, which is already listening because members are
  // built before this body runs.
  SafeDeleteRules() {
    settings.session_id = "sess";
    settings.report_path = dir / "report.jsonl";
    settings.bulk_replay_file = dir.write("replay.json", "[\"" + dir / "gone.txt" + "\"]");
    BrokerConfig c;
    c.platform_macos = true;
    c.hook_enabled = true;
    c.socket_path = dir / "broker.sock";
    c.session_id = "sess";
    c.host_operation_command = "HostFileOperation";
    broker_client = std::make_unique<Broker>(c, env(), [](const std::string&) { return Outcome{}; });
    safe = std::make_unique<SafeDelete>(settings, dir / "shim", "", env(), broker_client.get());
  }
  // The trash-directory variable points at a path that does not exist, and every other name reads
  // as unset.
  GetEnv env() {
    return [](const char* name) -> const char* {
      return std::string(name) == "TROVE_TRASH_DIR" ? "/nonexistent-trash-utility" : nullptr;
    };
  }
  // The path is captured by value because the returned step outlives the argument. Each run bumps
  // `native_calls`, so a test can prove whether the native step ran.
  NativeDelete native_unlink(const std::string& path) {
    return [this, path] {
      ++native_calls;
      return native_call([&] { return ::unlink(path.c_str()); }, path.c_str());
    };
  }

  TestDir dir{"/dev/shm"};  // outside the temporary roots
  // This must be declared after `dir`: it binds inside that directory as it is constructed.
  TestBroker broker{dir / "broker.sock"};
  Settings settings;
  std::unique_ptr<Broker> broker_client;
  std::unique_ptr<SafeDelete> safe;
  int native_calls = 0;
};

TEST_F(SafeDeleteRules, BrokerDeletesRefusesOrFails) {
  const std::string item = dir.write("item.txt");
  broker.reply(R"({"ok":true})");
  // An {"ok":true} reply gives success without running the native step.
  EXPECT_FALSE(safe->remove_file(item.c_str(), nullptr, native_unlink(item)));
  EXPECT_EQ(broker.requests().back(),
            R"({"id":"native-1","command":"HostFileOperation","runtime":"native","operation":"delete",)"
            R"("sessionId":"sess","path":")" + item + R"(","deleteMode":"trash","recursive":false,"force":false})");
  // The expected request shows the first request id is "native-1" and that a single-file removal
  // is sent as non-recursive trash-mode deletion.
  EXPECT_FALSE(std::filesystem::exists(dir / "report.jsonl"));  // the broker's deletions are not reported

  // A refusal without a decision becomes an error whose text names the denied path.
  broker.reply(R"({"ok":false,"error":"policy"})");
  Outcome refused = safe->remove_file(item.c_str(), nullptr, native_unlink(item));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "[safe-delete] broker denied delete: path=" + item);

  // With decision "host-op", the reply's errorCode name is turned into its errno value and the
  // error is flagged `host_op`.
  broker.reply(R"({"ok":false,"decision":"host-op","errorCode":"EBUSY","error":"busy"})");
  Outcome failed = safe->remove_file(item.c_str(), nullptr, native_unlink(item));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, EBUSY);
  EXPECT_TRUE(failed->host_op);

  std::filesystem::create_directories(dir / "tree/sub");
  broker.reply(R"({"ok":true})");
  std::uintmax_t count = 0;
  // A tree removal is sent with "recursive":true.
  EXPECT_FALSE(safe->remove_tree((dir / "tree").c_str(), [] { return Outcome{}; }, &count));
  EXPECT_NE(broker.requests().back().find(R"("recursive":true)"), std::string::npos);
  // Zero native calls and the file still present show that every removal in this test went only to
  // the broker, which deletes nothing.
  EXPECT_EQ(native_calls, 0);
  EXPECT_TRUE(std::filesystem::exists(item));
}

TEST_F(SafeDeleteRules, CasesThatStayNative) {
  // Missing: silent success when replayed, the native not-found otherwise.
  EXPECT_FALSE(safe->remove_file((dir / "gone.txt").c_str(), nullptr, native_unlink(dir / "gone.txt")));
  const Outcome missing = safe->remove_file((dir / "never.txt").c_str(), nullptr, native_unlink(dir / "never.txt"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, ENOENT);
  EXPECT_EQ(native_calls, 1);

  // A non-empty directory and a file given to the directory removal are refused natively.
  dir.write("full/x");
  const std::string full = dir / "full";
  int rmdir_calls = 0;
  // The native rmdir runs exactly once and its `ENOTEMPTY` is passed back unchanged.
  const Outcome not_empty = safe->remove_dir(full.c_str(), nullptr, [&] {
    ++rmdir_calls;
    return native_call([&] { return ::rmdir(full.c_str()); }, full.c_str());
  });
  ASSERT_TRUE(not_empty);
  EXPECT_EQ(not_empty->code, ENOTEMPTY);
  EXPECT_EQ(rmdir_calls, 1);

  // The path-object removal of a missing path succeeds without a step.
  bool removed = true;
  // The step would return an error if it ran; success plus `removed` false shows a missing path
  // skips it.
  EXPECT_FALSE(safe->remove_path_object((dir / "never.txt").c_str(), [] { return Outcome{Error::other("ran")}; },
                                        &removed));
  EXPECT_FALSE(removed);
  // None of these cases reaches the broker.
  EXPECT_TRUE(broker.requests().empty());
}

}  // namespace
}  // namespace klimora::safedelete

namespace klimora::safedelete {
namespace {

// The stderr line appears only for `EPERM` not already marked; either way an `EPERM` result comes
// back marked, so {`EPERM`, true} prints nothing yet stays true, and `EACCES` stays unmarked.
TEST_F(SafeDeleteRules, SandboxDenialLineOnlyForEperm) {
  const auto failing = [](int code, bool marked) {
    return [code, marked]() -> Outcome {
      // The error carries /w/x, but the printed line uses the path given to
      // `native_with_diagnostic`.
      Error e = errno_error(code, "/w/x");
      e.diagnostic_emitted = marked;
      return e;
    };
  };
  struct Case {
    int code;
    bool marked;
    std::string line;
  };
  const Case cases[] = {
      {EPERM, false, "native: " + dir / "x.txt" + ": Operation not permitted\n"},
      {EACCES, false, ""},
      {EPERM, true, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const Outcome r = safe->native_with_diagnostic((dir / "x.txt").c_str(), AT_FDCWD, failing(c.code, c.marked));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->diagnostic_emitted, c.code == EPERM);
  }
  // A relative path under a directory handle is shown below that directory.
  const int handle = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  testing::internal::CaptureStderr();
  safe->native_with_diagnostic("sub/y", handle, failing(EPERM, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "native: " + dir / "sub/y" + ": Operation not permitted\n");
  ::close(handle);
}

}  // namespace
}  // namespace klimora::safedelete
