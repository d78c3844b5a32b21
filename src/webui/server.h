// The console's HTTP server on 127.0.0.1: the page, the health answer and the
// six operations. It answers only the console's own page: a request whose
// Host is not this address, or a POST from another origin, is refused, so no
// other web page the operator opens can drive the processor.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/version.h"
#include "json/value.h"
#include "webui/console.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace klimora::webui {

inline constexpr const char* APP_NAME = "Klimora";
inline constexpr const char* VERSION = KLIMORA_VERSION;

// A reply body in the console's JSON form: ", " and ": ", non-ASCII as is.
std::string reply_json(const json::Value& v);
// The envelope: the result's members then "ok": true.
std::string ok_reply(const json::Value& result);
// {"ok": false, "error": text}.
std::string refusal_reply(const std::string& text);

// Runs one operation by its path and answers its envelope; internal failures
// go to the run log. Unknown paths give nothing.
std::optional<std::string> dispatch(Console& console, const std::string& path, const json::Value& req);

// How long an idle connection is kept open for its next request, and how
// long shutdown waits for the handlers still running (an apply on its way to
// the reboot included) before it gives up on them.
inline constexpr int KEEP_ALIVE_S = 5;
inline constexpr double HANDLER_WAIT_S = 25.0;
// Connections the system queues before the server accepts them.
inline constexpr int LISTEN_BACKLOG = 256;

class ConsoleServer {
 public:
  explicit ConsoleServer(Console& console);
  ~ConsoleServer();
  // Binds 127.0.0.1:port and serves on a background thread; false when the
  // port cannot be bound.
  bool start(int port);
  // Stops accepting, then waits for every handler thread, at most
  // HANDLER_WAIT_S. False when some are still running: what they use must
  // then stay alive (the server keeps itself; the caller ends the process
  // without tearing the console down).
  bool stop();
  int port() const { return port_; }
  // Handler threads running now.
  int handlers() const;

  // The handler threads' count, shared with the threads themselves.
  struct Handlers;

 private:
  void install_routes();
  void answer_post(const httplib::Request& req, httplib::Response& res);
  Console& console_;
  std::shared_ptr<Handlers> handlers_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  bool stopped_ = false;
  bool clean_ = true;
};

// The first of `count` ports from `start` that binds on 127.0.0.1; none when
// all are taken.
std::optional<int> find_port(int start, int count = 20);

}  // namespace klimora::webui
