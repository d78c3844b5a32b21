/*
 * Builds the layer's settings and its per-call values from an injectable environment lookup, so
 * tests can pass a map instead of the process environment. Empty variables count as unset, which
 * lets fallbacks apply, and switches match only one exact value.
 */
#include "safedelete/settings.h"

#include <cerrno>
#include <cstdlib>

namespace klimora::safedelete {

GetEnv process_env() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::optional<std::string> env_text(const GetEnv& env, const char* name) {
  const char* v = env(name);
  // An empty value is treated like an unset one, so callers' fallbacks also cover empty variables.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

namespace {

// An exact comparison, so "true" or "yes" does not count as "1".
bool exactly(const GetEnv& env, const char* name, const char* value) {
  const char* v = env(name);
  return v != nullptr && std::string(v) == value;
}

}  // namespace

Settings read_settings(const GetEnv& env) {
  Settings s;
  // An empty QUILLO_SESSION_ID falls through to HOST_APP_SESSION_ID; with neither set the id is
  // empty.
  s.session_id = env_text(env, "QUILLO_SESSION_ID").value_or(env_text(env, "HOST_APP_SESSION_ID").value_or(""));
  s.in_sandbox = exactly(env, "QUILLO_SAFE_DELETE_SANDBOX", "1");
  // On unless exactly "0"; any other text, such as "false", leaves it on.
  s.safe_delete_enabled = !exactly(env, "QUILLO_SAFE_DELETE_ENABLED", "0");
  // Sandbox mode turns the hook on even without its own variable.
  s.brokered_fs_hook_enabled = exactly(env, "QUILLO_BROKERED_FS_HOOK_ENABLED", "1") || s.in_sandbox;
  s.report_path = env_text(env, "QUILLO_SAFE_DELETE_REPORT_PATH");
  s.bulk_replay_file = env_text(env, "QUILLO_SAFE_DELETE_BULK_REPLAY_FILE");
  s.broker_socket = env_text(env, "QUILLO_SANDBOX_BROKER_IPC_ADDRESS");
  s.broker_session_id = env_text(env, "QUILLO_SANDBOX_BROKER_SESSION_ID");
  // An empty session id leaves the broker session id unset rather than empty.
  if (!s.broker_session_id && !s.session_id.empty()) s.broker_session_id = s.session_id;
  s.tool_call_id = env_text(env, "QUILLO_SANDBOX_BROKER_TOOL_CALL_ID");
  if (!s.tool_call_id) s.tool_call_id = env_text(env, "QUILLO_TOOL_CALL_ID");
  s.trace_id = env_text(env, "QUILLO_SANDBOX_BROKER_TRACE_ID");
  // An empty or unset command keeps the default "FileTokenRequest".
  if (auto c = env_text(env, "QUILLO_SANDBOX_FILE_TOKEN_OPERATION_COMMAND")) s.file_token_command = *c;
  s.host_operation_command = env_text(env, "QUILLO_SANDBOX_HOST_FILE_OPERATION_COMMAND");
  return s;
}

long read_token_timeout_ms(const GetEnv& env) {
  constexpr long DEFAULT_MS = 5000;
  const auto text = env_text(env, "QUILLO_SANDBOX_BROKER_READ_TIMEOUT_MS");
  if (!text) return DEFAULT_MS;
  // An integer as Python reads one: optional blanks and sign, digits.
  const char* begin = text->c_str();
  char* end = nullptr;
  errno = 0;
  // `strtoll` skips leading blanks and takes a sign; the loop then skips trailing blanks. " 40 "
  // gives 40, "1.5" stops at '.' and falls back, and overflow sets `errno` and falls back.
  const long long v = std::strtoll(begin, &end, 10);
  while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
  if (errno != 0 || end == begin || *end != '\0' || v <= 0) return DEFAULT_MS;
  // Capped at 3600000 ms, one hour.
  return v > 3600000 ? 3600000 : static_cast<long>(v);
}

bool bulk_guard_active(const GetEnv& env) {
  // Both variables must be non-empty; an empty tool-call id turns the guard off.
  return env_text(env, "QUILLO_SAFE_DELETE_BULK_STATE_DIR") && env_text(env, "QUILLO_TOOL_CALL_ID");
}

}  // namespace klimora::safedelete
