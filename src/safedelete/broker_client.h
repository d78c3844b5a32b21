// The client side of the file-access broker: one JSON line per request over
// the broker's Unix-domain socket, one JSON line back. It asks for access
// tokens, announces newly written files and asks the broker to perform host
// operations. An unreachable or silent broker never fails an operation: the
// access then proceeds natively and the sandbox decides.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "safedelete/error.h"
#include "safedelete/json_text.h"
#include "safedelete/settings.h"

namespace klimora::safedelete {

struct BrokerConfig {
  bool platform_macos = false;
  bool hook_enabled = false;  // QUILLO_BROKERED_FS_HOOK_ENABLED or the sandbox
  std::optional<std::string> socket_path;
  std::optional<std::string> session_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> trace_id;
  std::string file_token_command = "FileTokenRequest";
  std::optional<std::string> host_operation_command;
};

BrokerConfig broker_config_from(const Settings& settings, bool platform_macos);

// One operation field: its name and its value already written as JSON.
using BrokerField = std::pair<std::string, std::string>;

// A JSON text, an integer, a boolean as field values.
std::string json_text_value(const std::string& text);
std::string json_int_value(long long value);
std::string json_bool_value(bool value);

// Turns a token into sandbox access; the macOS system call in production.
using ConsumeToken = std::function<Outcome(const std::string& token)>;
ConsumeToken system_consume_token();

// The error number that a symbolic name like "ENOENT" stands for, or 0.
int errno_from_name(const std::string& name);

class Broker {
 public:
  Broker(BrokerConfig config, GetEnv env, ConsumeToken consume);

  bool enabled() const;
  bool write_completed_enabled() const;
  bool host_ops_enabled() const;

  // Sends one request; nullopt when no usable reply came.
  std::optional<JsonValue> send_request(const std::vector<BrokerField>& request) const;

  // Returns normally when the access may proceed.
  Outcome request_file_token(const std::string& absolute, const std::string& operation);

  // Announces a file that the open created; never fails.
  void notify_file_write_completed(const std::string& absolute, bool existed_before);

  // True: the broker did it. False: do it natively. Error: the broker
  // refused, or tried and failed on the host (marked `host_op`).
  struct HostResult {
    bool done = false;
    Outcome error;
  };
  HostResult request_host_operation(const std::string& operation, const std::string& primary_path,
                                    const std::vector<BrokerField>& fields);

  // Runs `native` with the depth counter raised, so that host operations
  // of every thread are done natively meanwhile.
  template <typename F>
  auto call_native(F&& native) {
    ++host_operation_depth_;
    struct Lower {
      std::atomic<int>& depth;
      ~Lower() { --depth; }
    } lower{host_operation_depth_};
    return native();
  }

  long last_request_number() const { return request_seq_.load(); }
  const BrokerConfig& config() const { return config_; }

 private:
  std::vector<BrokerField> header(const std::string& command, const std::string& operation);
  std::vector<BrokerField>& finish(std::vector<BrokerField>& request) const;

  BrokerConfig config_;
  GetEnv env_;
  ConsumeToken consume_;
  std::atomic<long> request_seq_{0};
  std::atomic<int> host_operation_depth_{0};
};

// The request as the broker reads it: compact JSON, non-ASCII escaped.
std::string broker_request_line(const std::vector<BrokerField>& request);

}  // namespace klimora::safedelete
