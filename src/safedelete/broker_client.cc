/*
 * Builds and sends the file-access broker's requests. Each request is a list of named fields whose
 * values are already JSON. It is written as one compact line, sent over a fresh Unix-domain stream
 * connection, and answered by one JSON object line. A Broker holds its configuration, an
 * environment lookup and a token consumer. header() numbers each request from an atomic counter,
 * the operation adds its own fields, finish() appends the trace fields, and send_request() carries
 * the request out. Any connect, send, timeout or parse failure yields no reply, which each caller
 * treats as "proceed natively".
 */
#include "safedelete/broker_client.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "safedelete/runtime_word.h"

namespace klimora::safedelete {
namespace {

// Seconds for SO_SNDTIMEO, set on the socket before connect and send; the wait for the reply is
// bounded separately.
constexpr int CONNECT_SEND_TIMEOUT_S = 5;
// Reply wait for every request except a read-token request, whose wait comes from
// read_token_timeout_ms with the environment lookup.
constexpr long DEFAULT_REPLY_TIMEOUT_MS = 5000;

// Linear search by name where the first match wins, so a later duplicate key is never seen here.
// The value comes back in its JSON form, so callers compare it with json_text_value(...) rather
// than with raw text.
const std::string* field(const std::vector<BrokerField>& request, const char* name) {
  for (const auto& [key, value] : request) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Loops because send may write only part of the buffer. EINTR retries; an error, an SO_SNDTIMEO
// timeout or a zero-byte send gives false. MSG_NOSIGNAL turns a closed peer into a failed send
// rather than SIGPIPE.
bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to a line feed or the end of the stream, each byte within `timeout_ms`.
std::optional<std::string> read_line(int fd, long timeout_ms) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait restarts for each byte, so timeout_ms bounds the gap between bytes rather than the
    // whole line. A poll timeout (0) or error gives nullopt, and EINTR restarts the wait.
    const int ready = ::poll(&p, 1, static_cast<int>(timeout_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream ends the line just like a line feed, so a reply without a trailing newline is
    // still returned.
    if (n == 0 || c == '\n') return line;
    line += c;
  }
}

}  // namespace

// The platform flag is a parameter rather than detected here; every other field is copied from the
// settings as is.
BrokerConfig broker_config_from(const Settings& s, bool platform_macos) {
  BrokerConfig c;
  c.platform_macos = platform_macos;
  c.hook_enabled = s.brokered_fs_hook_enabled;
  c.socket_path = s.broker_socket;
  c.session_id = s.broker_session_id;
  c.tool_call_id = s.tool_call_id;
  c.trace_id = s.trace_id;
  c.file_token_command = s.file_token_command;
  c.host_operation_command = s.host_operation_command;
  return c;
}

std::string json_text_value(const std::string& text) { return json_quote(text, NonAscii::ESCAPE); }
std::string json_int_value(long long value) { return std::to_string(value); }
std::string json_bool_value(bool value) { return value ? "true" : "false"; }

// Values are inserted verbatim, so each must already be valid JSON; only keys are quoted here.
// line.size() > 1 means a field already follows the brace. Example: {{"id","\"a\""}} gives
// {"id":"a"} and a line feed.
std::string broker_request_line(const std::vector<BrokerField>& request) {
  std::string line = "{";
  for (const auto& [key, value] : request) {
    if (line.size() > 1) line += ',';
    line += json_quote(key, NonAscii::ESCAPE);
    line += ':';
    line += value;
  }
  line += "}\n";
  return line;
}

// Linear scan from a symbolic name to this platform's number. An unknown or empty name gives 0,
// which request_host_operation turns into EIO. Names that share a number on this platform map to
// the same value.
int errno_from_name(const std::string& name) {
  static const std::pair<const char*, int> NAMES[] = {
#define E(n) {#n, n}
      E(EPERM),  E(ENOENT),  E(ESRCH),  E(EINTR),  E(EIO),     E(ENXIO),     E(E2BIG),        E(ENOEXEC),
      E(EBADF),  E(ECHILD),  E(EAGAIN), E(ENOMEM), E(EACCES),  E(EFAULT),    E(EBUSY),        E(EEXIST),
      E(EXDEV),  E(ENODEV),  E(ENOTDIR), E(EISDIR), E(EINVAL), E(ENFILE),    E(EMFILE),       E(ENOTTY),
      E(ETXTBSY), E(EFBIG),  E(ENOSPC), E(ESPIPE), E(EROFS),   E(EMLINK),    E(EPIPE),        E(EDOM),
      E(ERANGE), E(EDEADLK), E(ENAMETOOLONG), E(ENOLCK), E(ENOSYS), E(ENOTEMPTY), E(ELOOP), E(EWOULDBLOCK),
      E(ENOTSUP), E(EOPNOTSUPP), E(ETIMEDOUT), E(ECONNREFUSED), E(EDQUOT), E(ESTALE), E(ECANCELED),
      E(EOVERFLOW), E(EILSEQ), E(ENOTSOCK), E(EADDRINUSE), E(ECONNRESET),
#undef E
  };
  for (const auto& [n, v] : NAMES) {
    if (name == n) return v;
  }
  return 0;
}

ConsumeToken system_consume_token() {
  return [](const std::string& token) -> Outcome {
    using ConsumeFn = long long (*)(const char*);
    // Resolved at run time through dlsym rather than linked, so a missing symbol gives ENOSYS
    // instead of a load failure.
    auto fn = reinterpret_cast<ConsumeFn>(::dlsym(RTLD_DEFAULT, "sandbox_extension_consume"));
    if (fn == nullptr) return Error::system(ENOSYS, std::strerror(ENOSYS));
    // Cleared first, so a failure that sets no errno is reported as EINVAL rather than as a stale
    // code.
    errno = 0;
    if (fn(token.c_str()) <= 0) {
      const int code = errno != 0 ? errno : EINVAL;
      return Error::system(code, std::strerror(code));
    }
    return std::nullopt;
  };
}

Broker::Broker(BrokerConfig config, GetEnv env, ConsumeToken consume)
    : config_(std::move(config)), env_(std::move(env)), consume_(std::move(consume)) {}

// Token requests need every switch plus a non-empty command name. Write notices skip that last
// check. Host operations also need the optional command and a native-call depth of zero.
bool Broker::enabled() const {
  return config_.platform_macos && config_.hook_enabled && config_.socket_path && config_.session_id &&
         !config_.file_token_command.empty();
}

bool Broker::write_completed_enabled() const {
  return config_.platform_macos && config_.hook_enabled && config_.socket_path && config_.session_id;
}

bool Broker::host_ops_enabled() const {
  return write_completed_enabled() && config_.host_operation_command && host_operation_depth_.load() == 0;
}

std::vector<BrokerField> Broker::header(const std::string& command, const std::string& operation) {
  // Pre-increment, so a Broker's first request is number 1. The atomic gives concurrent callers
  // distinct ids.
  const long number = ++request_seq_;
  return {{"id", json_text_value(std::string(RUNTIME_WORD) + "-" + std::to_string(number))},
          {"command", json_text_value(command)},
          {"runtime", json_text_value(std::string(RUNTIME_WORD))},
          {"operation", json_text_value(operation)}};
}

// The optional trace fields always go after the operation's own fields, at the end of the line.
// The same vector is returned so it can be passed straight to send_request.
std::vector<BrokerField>& Broker::finish(std::vector<BrokerField>& request) const {
  if (config_.tool_call_id) request.emplace_back("toolCallId", json_text_value(*config_.tool_call_id));
  if (config_.trace_id) request.emplace_back("brokerTraceId", json_text_value(*config_.trace_id));
  return request;
}

std::optional<JsonValue> Broker::send_request(const std::vector<BrokerField>& request) const {
  if (!config_.socket_path) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path of exactly its size is refused. The
  // memcpy copies that NUL too.
  if (config_.socket_path->size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, config_.socket_path->c_str(), config_.socket_path->size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{CONNECT_SEND_TIMEOUT_S, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::optional<std::string> line;
  // A failed connect or send skips the read and leaves line empty; the descriptor is closed on
  // every path after it was opened.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      send_all(fd, broker_request_line(request))) {
    long timeout_ms = DEFAULT_REPLY_TIMEOUT_MS;
    const std::string* command = field(request, "command");
    const std::string* operation = field(request, "operation");
    // Fields hold JSON text, so both sides are compared in quoted form.
    if (command != nullptr && operation != nullptr && *command == json_text_value(config_.file_token_command) &&
        *operation == json_text_value("read")) {
      timeout_ms = read_token_timeout_ms(env_);
    }
    line = read_line(fd, timeout_ms);
  }
  ::close(fd);
  if (!line) return std::nullopt;
  auto reply = json_parse(*line);
  // Only a JSON object counts as a reply; an array, a scalar or unparsable text is the same as no
  // reply.
  if (!reply || reply->kind != JsonValue::Kind::OBJECT) return std::nullopt;
  return reply;
}

// Checks run in this order. An ok reply with a non-empty token returns the consumer's outcome.
// Otherwise a "sandbox" decision proceeds. Otherwise the broker's non-empty error text, or a
// generic denial, becomes a permission error. So {"ok":true} without a token is refused.
Outcome Broker::request_file_token(const std::string& absolute, const std::string& operation) {
  if (!enabled()) return std::nullopt;
  auto request = header(config_.file_token_command, operation);
  request.emplace_back("path", json_text_value(absolute));
  request.emplace_back("sessionId", json_text_value(*config_.session_id));
  const auto reply = send_request(finish(request));
  if (!reply) return std::nullopt;
  const auto token = reply->string_member("token");
  if (reply->is_true("ok") && token && !token->empty()) return consume_(*token);
  if (reply->string_member("decision") == "sandbox") return std::nullopt;
  const auto error = reply->string_member("error");
  if (error && !error->empty()) return Error::permission(*error);
  return Error::permission("Brokered sandbox denied " + operation + " access to " + absolute);
}

void Broker::notify_file_write_completed(const std::string& absolute, bool existed_before) {
  // Only files that the open created are announced. The reply is discarded, so a failed notice
  // never fails the write.
  if (existed_before || !write_completed_enabled()) return;
  auto request = header("FileWriteCompleted", "write");
  request.emplace_back("path", json_text_value(absolute));
  request.emplace_back("sessionId", json_text_value(*config_.session_id));
  send_request(finish(request));
}

// An ok reply means done and a "sandbox" decision means native. A "host-op" decision becomes a
// system error with the broker's errno name, EIO when missing or unknown, marked host_op. Any
// other refusal is a permission error. Example: errorCode "EWHATEVER" with no error text gives EIO
// and "Brokered host rename failed for /a: '/a'".
Broker::HostResult Broker::request_host_operation(const std::string& operation, const std::string& primary_path,
                                                  const std::vector<BrokerField>& fields) {
  HostResult r;
  if (!host_ops_enabled()) return r;
  auto request = header(*config_.host_operation_command, operation);
  request.emplace_back("sessionId", json_text_value(*config_.session_id));
  // Caller fields go between sessionId and the trace fields that finish adds.
  request.insert(request.end(), fields.begin(), fields.end());
  const auto reply = send_request(finish(request));
  if (!reply) return r;
  if (reply->is_true("ok")) {
    r.done = true;
    return r;
  }
  const auto decision = reply->string_member("decision");
  if (decision == "sandbox") return r;
  const auto error = reply->string_member("error");
  if (decision == "host-op") {
    const auto code_name = reply->string_member("errorCode");
    int code = code_name && !code_name->empty() ? errno_from_name(*code_name) : 0;
    if (code == 0) code = EIO;
    const std::string message = error ? *error : "Brokered host " + operation + " failed for " + primary_path;
    Error e = Error::system(code, message + ": '" + primary_path + "'");
    e.host_op = true;
    r.error = e;
    return r;
  }
  r.error = Error::permission(error ? *error : "Brokered sandbox denied host " + operation + " for " + primary_path);
  return r;
}

}  // namespace klimora::safedelete
