/*
 * Drives the settings readers through a fake environment built from a map. It checks the
 * session-id fallback, the exact-match switches, the broker-field fallbacks, the timeout parsing
 * and the bulk-guard condition.
 */
#include "safedelete/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace klimora::safedelete {
namespace {

// The map is moved into the closure, so the returned `c_str` pointers stay valid for as long as
// the lookup lives, which covers each `read_settings` call.
GetEnv fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(SafeDeleteSettings, SessionIdAndSwitches) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string session;
    bool sandbox, safe_delete, hook;
  };
  // Rows cover each switch: only "0" turns safe delete off, only "1" turns sandbox or hook on, and
  // sandbox alone also turns the hook on.
  const Case cases[] = {
      {{}, "", false, true, false},
      {{{"QUILLO_SESSION_ID", ""}, {"HOST_APP_SESSION_ID", "h"}}, "h", false, true, false},
      {{{"QUILLO_SESSION_ID", "q"}, {"HOST_APP_SESSION_ID", "h"}}, "q", false, true, false},
      {{{"QUILLO_SAFE_DELETE_ENABLED", "0"}}, "", false, false, false},
      {{{"QUILLO_SAFE_DELETE_ENABLED", "false"}}, "", false, true, false},
      {{{"QUILLO_SAFE_DELETE_ENABLED", "no"}}, "", false, true, false},
      {{{"QUILLO_SAFE_DELETE_SANDBOX", "1"}}, "", true, true, true},
      {{{"QUILLO_SAFE_DELETE_SANDBOX", "true"}}, "", false, true, false},
      {{{"QUILLO_BROKERED_FS_HOOK_ENABLED", "1"}}, "", false, true, true},
      {{{"QUILLO_BROKERED_FS_HOOK_ENABLED", "yes"}}, "", false, true, false},
  };
  for (const auto& c : cases) {
    const Settings s = read_settings(fake_env(c.env));
    EXPECT_EQ(s.session_id, c.session);
    EXPECT_EQ(s.in_sandbox, c.sandbox);
    EXPECT_EQ(s.safe_delete_enabled, c.safe_delete);
    EXPECT_EQ(s.brokered_fs_hook_enabled, c.hook);
  }
}

TEST(SafeDeleteSettings, BrokerFallbacks) {
  // Without broker-specific variables the broker session id copies the session id, and the
  // tool-call id comes from QUILLO_TOOL_CALL_ID.
  Settings s = read_settings(fake_env({{"QUILLO_SESSION_ID", "sess"}, {"QUILLO_TOOL_CALL_ID", "tool"}}));
  EXPECT_EQ(s.broker_session_id, "sess");
  EXPECT_EQ(s.tool_call_id, "tool");
  EXPECT_FALSE(s.trace_id);
  EXPECT_EQ(s.file_token_command, "FileTokenRequest");
  EXPECT_FALSE(s.host_operation_command);
  EXPECT_FALSE(s.report_path);

  // The broker-specific variables win over the general ones, and an empty file-token command keeps
  // the default.
  s = read_settings(fake_env({{"QUILLO_SESSION_ID", "sess"},
                              {"QUILLO_SANDBOX_BROKER_SESSION_ID", "bs"},
                              {"QUILLO_SANDBOX_BROKER_TOOL_CALL_ID", "bt"},
                              {"QUILLO_TOOL_CALL_ID", "tool"},
                              {"QUILLO_SANDBOX_FILE_TOKEN_OPERATION_COMMAND", ""},
                              {"QUILLO_SANDBOX_HOST_FILE_OPERATION_COMMAND", "HostOp"},
                              {"QUILLO_SAFE_DELETE_REPORT_PATH", "/r"}}));
  EXPECT_EQ(s.broker_session_id, "bs");
  EXPECT_EQ(s.tool_call_id, "bt");
  EXPECT_EQ(s.file_token_command, "FileTokenRequest");
  EXPECT_EQ(s.host_operation_command, "HostOp");
  EXPECT_EQ(s.report_path, "/r");
}

TEST(SafeDeleteSettings, ReadTokenTimeoutFallsBackToFiveSeconds) {
  const std::pair<const char*, long> cases[] = {
      {"250", 250}, {" 40 ", 40}, {"+7", 7}, {"0", 5000}, {"-3", 5000}, {"1.5", 5000}, {"abc", 5000}, {"", 5000}};
  for (const auto& [text, ms] : cases) {
    EXPECT_EQ(read_token_timeout_ms(fake_env({{"QUILLO_SANDBOX_BROKER_READ_TIMEOUT_MS", text}})), ms) << text;
  }
  EXPECT_EQ(read_token_timeout_ms(fake_env({})), 5000);
}

TEST(SafeDeleteSettings, BulkGuardNeedsStateDirAndToolCall) {
  EXPECT_TRUE(bulk_guard_active(fake_env({{"QUILLO_SAFE_DELETE_BULK_STATE_DIR", "/s"}, {"QUILLO_TOOL_CALL_ID", "t"}})));
  // An empty tool-call id counts as unset.
  EXPECT_FALSE(bulk_guard_active(fake_env({{"QUILLO_SAFE_DELETE_BULK_STATE_DIR", "/s"}, {"QUILLO_TOOL_CALL_ID", ""}})));
  EXPECT_FALSE(bulk_guard_active(fake_env({{"QUILLO_TOOL_CALL_ID", "t"}})));
}

}  // namespace
}  // namespace klimora::safedelete
