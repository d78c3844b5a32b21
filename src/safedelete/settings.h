// The layer's switches, read from the environment: the once-only settings
// frozen when the layer is loaded, and the per-use ones read again at each
// call. It only reads; it never changes the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace klimora::safedelete {

// Reads one environment variable; null when unset.
using GetEnv = std::function<const char*(const char*)>;

// The process environment.
GetEnv process_env();

// The value, or nullopt when unset or empty.
std::optional<std::string> env_text(const GetEnv& env, const char* name);

struct Settings {
  std::string session_id;  // empty: the layer stays inactive
  bool in_sandbox = false;
  bool safe_delete_enabled = true;
  bool brokered_fs_hook_enabled = false;
  std::optional<std::string> report_path;
  std::optional<std::string> bulk_replay_file;
  // broker connection
  std::optional<std::string> broker_socket;
  std::optional<std::string> broker_session_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> trace_id;
  std::string file_token_command = "FileTokenRequest";
  std::optional<std::string> host_operation_command;
};

Settings read_settings(const GetEnv& env);

// Reply time-out for a read-token request, in milliseconds:
// QUILLO_SANDBOX_BROKER_READ_TIMEOUT_MS when it is an integer above 0, else 5 s.
long read_token_timeout_ms(const GetEnv& env);

// The bulk-delete guard is on when both the state directory and the
// tool-call id are set and non-empty.
bool bulk_guard_active(const GetEnv& env);

}  // namespace klimora::safedelete
