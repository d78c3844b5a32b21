/*
 * Tests the broker client against a TestBroker listening in a temporary directory. Each test
 * queues a reply, runs a Broker call, then checks the outcome and the exact request lines the
 * broker received. The fixture's make() builds a Broker whose environment reads from the env map
 * and whose token consumer records tokens in consumed instead of touching the sandbox. The
 * expected lines fix field order, escaping and the per-Broker id numbering.
 */
#include "safedelete/broker_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "safedelete/brokered_ops.h"
#include "safedelete/test_broker.h"
#include "safedelete/test_dir.h"

namespace klimora::safedelete {
namespace {

class SafeDeleteBrokerClient : public ::testing::Test {
 protected:
  // Sets every switch and optional field, so on macOS all three enabled checks hold; tests remove
  // one piece to turn a path off.
  BrokerConfig config(bool macos = true) {
    BrokerConfig c;
    c.platform_macos = macos;
    c.hook_enabled = true;
    c.socket_path = dir / "broker.sock";
    c.session_id = "sess";
    c.tool_call_id = "tool";
    c.trace_id = "trace";
    c.host_operation_command = "HostFileOperation";
    return c;
  }
  Broker make(BrokerConfig c) {
    // Returns a pointer into the map's string, valid while that entry is unchanged; nullptr stands
    // for an unset variable.
    return Broker(std::move(c), [this](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    }, [this](const std::string& token) -> Outcome {
      consumed.push_back(token);
      return std::nullopt;
    });
  }

  TestDir dir;
  // Members are initialized in declaration order, so dir exists before broker is built on a path
  // inside it.
  TestBroker broker{dir / "broker.sock"};
  std::map<std::string, std::string> env;
  std::vector<std::string> consumed;
};

TEST_F(SafeDeleteBrokerClient, TokenRequestIsOneEscapedLineAndTheTokenIsConsumed) {
  Broker b = make(config());
  broker.reply(R"({"ok":true,"token":"tok-1"})");
  EXPECT_FALSE(b.request_file_token("/data/caf\xC3\xA9.txt", "read"));
  EXPECT_EQ(consumed, std::vector<std::string>{"tok-1"});
  ASSERT_EQ(broker.requests().size(), 1u);
  // Field order: the four header fields, the operation's fields, then the trace fields from
  // finish.
  EXPECT_EQ(broker.requests()[0],
            R"({"id":"native-1","command":"FileTokenRequest","runtime":"native","operation":"read",)"
            R"("path":"/data/caf\u00e9.txt","sessionId":"sess","toolCallId":"tool","brokerTraceId":"trace"})");
}

TEST_F(SafeDeleteBrokerClient, TokenReplies) {
  struct Case {
    const char* reply;
    bool refused;
    const char* text;
  };
  // A missing or empty token is a refusal. Unparsable, non-object or cut-off replies let the
  // access proceed without any error.
  const Case cases[] = {
      {R"({"ok":true})", true, "Brokered sandbox denied write access to /p"},
      {R"({"ok":true,"token":""})", true, "Brokered sandbox denied write access to /p"},
      {R"({"ok":false,"error":"not for you"})", true, "not for you"},
      {R"({"ok":false,"error":""})", true, "Brokered sandbox denied write access to /p"},
      {R"({"ok":false,"decision":"sandbox"})", false, ""},
      {"not json", false, ""},
      {"[1,2]", false, ""},
      {TestBroker::HANG_UP, false, ""},
  };
  Broker b = make(config());
  for (const auto& c : cases) {
    broker.reply(c.reply);
    const Outcome r = b.request_file_token("/p", "write");
    ASSERT_EQ(r.has_value(), c.refused) << c.reply;
    if (r) {
      EXPECT_EQ(r->kind, Error::Kind::PERMISSION);
      EXPECT_EQ(r->text, c.text);
    }
  }
  // No reply carried a usable token, so the consumer never ran.
  EXPECT_TRUE(consumed.empty());
  // Every case sent a request, the failing ones included, so the counter reached one per case.
  EXPECT_EQ(b.last_request_number(), 8);
}

TEST_F(SafeDeleteBrokerClient, SilentBrokerTimesOutAndTheAccessProceeds) {
  // Shortens the read-token wait, so a broker that never answers ends the request after about 100
  // ms.
  env["QUILLO_SANDBOX_BROKER_READ_TIMEOUT_MS"] = "100";
  Broker b = make(config());
  broker.reply(TestBroker::SILENT);
  EXPECT_FALSE(b.request_file_token("/p", "read"));
  EXPECT_EQ(broker.requests().size(), 1u);
}

// Off macOS nothing is enabled. Without a host command only host operations are off. Neither
// Broker sends anything.
TEST_F(SafeDeleteBrokerClient, NothingIsSentOffMacosOrWithoutSwitches) {
  Broker off_platform = make(config(false));
  EXPECT_FALSE(off_platform.enabled());
  EXPECT_FALSE(off_platform.request_file_token("/p", "read"));
  EXPECT_FALSE(off_platform.request_host_operation("mkdir", "/p", {}).done);
  BrokerConfig no_command = config();
  no_command.host_operation_command.reset();
  Broker opens_only = make(no_command);
  EXPECT_TRUE(opens_only.enabled());
  EXPECT_FALSE(opens_only.host_ops_enabled());
  EXPECT_TRUE(broker.requests().empty());
}

// A socket path nobody listens on fails at connect, which is the same as no reply: neither done
// nor an error.
TEST_F(SafeDeleteBrokerClient, NoBrokerListeningMeansNative) {
  BrokerConfig c = config();
  c.socket_path = dir / "nobody.sock";
  Broker b = make(c);
  EXPECT_FALSE(b.request_file_token("/p", "read"));
  const auto r = b.request_host_operation("chmod", "/p", {});
  EXPECT_FALSE(r.done);
  EXPECT_FALSE(r.error);
}

TEST_F(SafeDeleteBrokerClient, HostOperationReplies) {
  struct Case {
    const char* reply;
    bool done;
    int code;  // 0: no error
    bool host_op;
    const char* text;
  };
  // A refusal without a host-op decision is a permission error; these cases expect EACCES as its
  // code and no host_op mark.
  const Case cases[] = {
      {R"({"ok":true})", true, 0, false, ""},
      {R"({"ok":false,"decision":"sandbox"})", false, 0, false, ""},
      {R"({"ok":false,"decision":"host-op","errorCode":"ENOENT","error":"gone"})", false, ENOENT, true, "gone: '/a'"},
      {R"({"ok":false,"decision":"host-op","errorCode":"EWHATEVER"})", false, EIO, true,
       "Brokered host rename failed for /a: '/a'"},
      {R"({"ok":false})", false, EACCES, false, "Brokered sandbox denied host rename for /a"},
      {R"({"ok":false,"error":"policy"})", false, EACCES, false, "policy"},
  };
  Broker b = make(config());
  for (const auto& c : cases) {
    broker.reply(c.reply);
    // Caller fields are already JSON, so the quotes belong to the values.
    const auto r = b.request_host_operation("rename", "/a", {{"from", "\"/a\""}, {"to", "\"/b\""}});
    EXPECT_EQ(r.done, c.done) << c.reply;
    ASSERT_EQ(r.error.has_value(), c.code != 0) << c.reply;
    if (r.error) {
      EXPECT_EQ(r.error->code, c.code);
      EXPECT_EQ(r.error->host_op, c.host_op);
      EXPECT_EQ(r.error->text, c.text);
    }
  }
  EXPECT_EQ(broker.requests()[0],
            R"({"id":"native-1","command":"HostFileOperation","runtime":"native","operation":"rename",)"
            R"("sessionId":"sess","from":"/a","to":"/b","toolCallId":"tool","brokerTraceId":"trace"})");
}

TEST_F(SafeDeleteBrokerClient, BrokeredOperations) {
  Broker b = make(config());
  int native_calls = 0;
  // A native fallback that counts its calls and checks, while it runs, that host operations are
  // switched off.
  const auto native_mkdir = [&](const std::string& path) {
    return [&, path] {
      ++native_calls;
      // While a native fallback runs, host operations are not brokered.
      EXPECT_FALSE(b.host_ops_enabled());
      return ::mkdir(path.c_str(), 0777);
    };
  };

  // Done by the broker: the native operation does not run.
  broker.reply(R"({"ok":true})");
  EXPECT_EQ(brokered_mkdir(b, (dir / "byhost").c_str(), 0777, native_mkdir(dir / "byhost")), 0);
  EXPECT_EQ(native_calls, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "byhost"));
  // The mode travels as a decimal integer: 0777 is 511.
  EXPECT_NE(broker.requests().back().find(R"("path":")" + dir / "byhost" + R"(","mode":511,)"), std::string::npos);

  // Left to the sandbox: native.
  broker.reply(R"({"ok":false,"decision":"sandbox"})");
  EXPECT_EQ(brokered_mkdir(b, (dir / "native").c_str(), 0777, native_mkdir(dir / "native")), 0);
  EXPECT_EQ(native_calls, 1);
  // Once the fallback has returned, the depth is back at zero.
  EXPECT_TRUE(b.host_ops_enabled());

  // Refused: fails before anything is touched.
  broker.reply(R"({"ok":false,"error":"no"})");
  errno = 0;
  // A refusal returns -1 with errno taken from the error's code, and the native mkdir never runs.
  EXPECT_EQ(brokered_mkdir(b, (dir / "refused").c_str(), 0777, native_mkdir(dir / "refused")), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(std::filesystem::exists(dir / "refused"));

  // A symbolic link's target travels as written, not made absolute.
  broker.reply(R"({"ok":true})");
  // The native call would return -1, so a result of 0 shows the broker did the work.
  EXPECT_EQ(brokered_symlink(b, "../rel", (dir / "l").c_str(), [] { return -1; }), 0);
  EXPECT_NE(broker.requests().back().find(R"("from":"../rel","to":")" + dir / "l" + R"(","symbolic":true)"),
            std::string::npos);
}

TEST_F(SafeDeleteBrokerClient, OpeningANewFileForWritingUsesTwoConsecutiveIds) {
  Broker b = make(config());
  broker.reply(R"({"ok":true,"token":"w"})");
  const std::string path = dir / "new.txt";
  // A file created by the open yields a token request and then a FileWriteCompleted notice, with
  // ids 1 and 2.
  FILE* f = brokered_fopen(b, path.c_str(), "w", [&] { return std::fopen(path.c_str(), "w"); });
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const auto requests = broker.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find(R"("id":"native-1","command":"FileTokenRequest")"), std::string::npos);
  EXPECT_EQ(requests[1], R"({"id":"native-2","command":"FileWriteCompleted","runtime":"native","operation":"write",)"
                         R"("path":")" + path + R"(","sessionId":"sess","toolCallId":"tool","brokerTraceId":"trace"})");

  // An existing file announces nothing; a relative path under a handle asks nothing.
  broker.reply(R"({"ok":false,"decision":"sandbox"})");
  // The file now exists, so this append sends a token request, answered "sandbox", but no notice.
  f = brokered_fopen(b, path.c_str(), "a", [&] { return std::fopen(path.c_str(), "a"); });
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // A relative path under a real handle has no absolute form, so nothing is sent and the native -1
  // passes through.
  EXPECT_EQ(brokered_open(b, "rel.txt", O_WRONLY | O_CREAT, true, [] { return -1; }), -1);
  EXPECT_EQ(broker.requests().size(), 3u);
  // An empty mode holds none of w, a, x or +, so it reads. O_TRUNC alone makes a write.
  EXPECT_EQ(stream_open_operation(""), "read");
  EXPECT_EQ(stream_open_operation("r+"), "write");
  EXPECT_EQ(flags_open_operation(O_RDONLY), "read");
  EXPECT_EQ(flags_open_operation(O_RDONLY | O_TRUNC), "write");
}

}  // namespace
}  // namespace klimora::safedelete
