/*
 * Checks run_child and child_environment against real programs: captured output and exit code,
 * return while a grandchild still holds the pipes, killing at the time limit, the errno of a
 * failed start, PATH lookup on request, and removal of the layer from the preload variables.
 */
#include "safedelete/child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "safedelete/test_dir.h"

namespace klimora::safedelete {
namespace {

TEST(SafeDeleteChildProcess, CapturesStreamsAndStatus) {
  const auto r = run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {"PATH=/bin"}, 10000);
  EXPECT_EQ(r.state, ChildResult::State::EXITED);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

// The background sleep keeps the inherited output pipes open for 30 seconds, so run_child must
// return at the child's own exit rather than at the pipes' end, before the 20-second limit.
TEST(SafeDeleteChildProcess, GrandchildHoldingThePipesDoesNotHoldTheCaller) {
  const auto r = run_child({"/bin/sh", "-c", "sleep 30 & echo done"}, {"PATH=/bin:/usr/bin"}, 20000);
  EXPECT_EQ(r.state, ChildResult::State::EXITED);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(SafeDeleteChildProcess, KilledAtItsLimit) {
  const auto r = run_child({"/bin/sleep", "30"}, {}, 200);
  EXPECT_EQ(r.state, ChildResult::State::TIMED_OUT);
}

TEST(SafeDeleteChildProcess, StartFailuresSayWhy) {
  auto r = run_child({"/nonexistent/helper"}, {}, 1000);
  EXPECT_EQ(r.state, ChildResult::State::NOT_STARTED);
  EXPECT_EQ(r.start_errno, ENOENT);
  TestDir dir;
  const std::string plain = dir.write("plain", "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  // Mode 0644 has no execute bits, so the start fails with EACCES, unlike the missing path's
  // ENOENT.
  r = run_child({plain}, {}, 1000);  // exists, may not be executed
  EXPECT_EQ(r.state, ChildResult::State::NOT_STARTED);
  EXPECT_EQ(r.start_errno, EACCES);
  // A name without a slash, found only because search_path is true and PATH names /bin.
  r = run_child({"sh", "-c", "exit 0"}, {"PATH=/bin:/usr/bin"}, 5000, true);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(SafeDeleteChildProcess, EnvironmentWithoutTheLayer) {
  ::setenv("LD_PRELOAD", "/lib/a.so /opt/x/libklimora-safedelete.so:libb.so libklimora-safedelete.so", 1);
  ::setenv("NODE_OPTIONS", "--inspect", 1);
  // LD_PRELOAD mixes space and colon separators and names the layer by full path and by bare name;
  // both go and the rest is joined with colons, while NODE_OPTIONS= keeps the name with an empty
  // value.
  const auto env = child_environment({"NODE_OPTIONS=", "ELECTRON_RUN_AS_NODE=1"}, "/opt/x/libklimora-safedelete.so");
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("NODE_OPTIONS");
  const auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("LD_PRELOAD=/lib/a.so:libb.so"));
  EXPECT_TRUE(has("NODE_OPTIONS="));
  EXPECT_TRUE(has("ELECTRON_RUN_AS_NODE=1"));
  EXPECT_FALSE(has("NODE_OPTIONS=--inspect"));
}

TEST(SafeDeleteChildProcess, StripWhite) {
  EXPECT_EQ(strip_white(" \n a b \t\n"), "a b");
  EXPECT_EQ(strip_white(" \n"), "");
}

}  // namespace
}  // namespace klimora::safedelete
