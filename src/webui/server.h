// The console's HTTP server on 127.0.0.1: the page, the health answer and the
// operations. It answers only the console's own page: a request whose Host
// is not this address, or a POST from another origin, is refused, so no
// other web page the operator opens can drive the processor; and every POST
// must carry the launch's page key (X-Klimora-Key), which only the page
// opened from the banner's address knows, so no other local program can.
//
// It serves a bounded number of connections at once (the rest wait in the
// listen queue), gives a request's line and headers a time limit, and never
// ends the process because a connection's thread could not start or failed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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
// Connections served at once; the next ones wait in the listen queue.
inline constexpr int MAX_CONNECTIONS = 64;
// A request's line and headers must arrive within this time of its first
// byte; a body may pause this long between two reads.
inline constexpr int HEADER_LIMIT_S = 10;
inline constexpr int READ_PAUSE_S = 5;
// The largest request body, however it is sent (a length or chunks).
inline constexpr size_t MAX_BODY = 16 * 1024 * 1024;
// The header that carries the launch's page key.
inline constexpr const char* KEY_HEADER = "X-Klimora-Key";

class ConsoleServer {
 public:
  // `page_key`: the launch's secret that every POST must carry; with an
  // empty key no POST is served.
  ConsoleServer(Console& console, std::string page_key);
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
  // How a connection's thread is started (a detached std::thread unless
  // set; it may throw, as a thread that cannot be made does). Set it before
  // start().
  using ThreadStarter = std::function<void(std::function<void()>)>;
  void set_thread_starter(ThreadStarter start);

  // The handler threads' count, shared with the threads themselves.
  struct Handlers;

 private:
  void install_routes();
  void answer_post(const httplib::Request& req, const std::string& body, httplib::Response& res);
  // The CSV of the page's sheet, streamed; a refusal in the usual envelope.
  void answer_sheet_csv(const json::Value& body, httplib::Response& res);
  Console& console_;
  const std::string page_key_;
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
