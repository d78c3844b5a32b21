// The console's HTTP server on 127.0.0.1: the page, the health answer and the
// operations. It answers only the console's own page: a request whose Host
// is not this address, or a POST from another origin, is refused, so no
// other web page the operator opens can drive the processor; and every POST
// must carry the launch's page key (X-Klimora-Key), which only the page
// opened from the banner's address knows, so no other local program can.
//
// Its connections are ConnectionLoop's: a thread per complete request, at
// most MAX_CONNECTIONS at once, none for a connection whose head is still
// coming; a request's line and headers have a time limit; the process never
// ends because a request's thread could not start or failed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/version.h"
#include "common/message.h"
#include "json/value.h"
#include "webui/console.h"
#include "webui/connection_loop.h"
#include "webui/http_wire.h"

namespace klimora::webui {

inline constexpr const char* APP_NAME = "Klimora";
inline constexpr const char* VERSION = KLIMORA_VERSION;

// A reply body in the console's JSON form: ", " and ": ", non-ASCII as is.
std::string reply_json(const json::Value& v);
// The envelope: the result's members then "ok": true.
std::string ok_reply(const json::Value& result);
// {"ok": false, "error": text, "code": code}: the message rendered in the
// thread's language, and its id as the stable code the page decides by
// (`fallback_code` for a verbatim text).
std::string refusal_reply(const common::Message& message, std::string_view fallback_code = "refused");

// Runs one operation by its path and answers its envelope; internal failures
// go to the run log. Unknown paths give nothing.
std::optional<std::string> dispatch(Console& console, const std::string& path, const json::Value& req);

// How long an idle connection is kept open for its next request, and how
// long shutdown waits for the handlers still running (an apply on its way to
// the reboot included) before it gives up on them.
inline constexpr int KEEP_ALIVE_S = 5;
// Requests one connection carries before the server closes it.
inline constexpr size_t KEEP_ALIVE_MAX = 1000;
inline constexpr double HANDLER_WAIT_S = 25.0;
// Connections the system queues before the server accepts them.
inline constexpr int LISTEN_BACKLOG = 256;
// Requests served at once; the next ones wait, read, for a free thread.
inline constexpr int MAX_CONNECTIONS = 64;
// A request's line and headers must arrive within this time of its first
// byte; a body may pause this long between two reads.
inline constexpr int HEADER_LIMIT_S = 10;
inline constexpr int READ_PAUSE_S = 5;
// The largest request body, however it is sent (a length or chunks): the
// preview's, which carries a room and a name per zone; every other route
// takes a few fields and SMALL_BODY.
inline constexpr size_t MAX_BODY = 16 * 1024 * 1024;
inline constexpr size_t SMALL_BODY = 64 * 1024;
// The header that carries the launch's page key.
inline constexpr const char* KEY_HEADER = "X-Klimora-Key";
// The header that names the page's language ("zh", "en"); replies come in
// it, Chinese without it.
inline constexpr const char* LANG_HEADER = "X-Klimora-Lang";

class ConsoleServer {
 public:
  // `page_key`: the launch's secret that every POST must carry; with an
  // empty key no POST is served.
  ConsoleServer(Console& console, std::string page_key);
  ~ConsoleServer();
  // Binds 127.0.0.1:port and serves on a background thread; false when the
  // port cannot be bound.
  bool start(int port);
  // Stops accepting, closes the connections that wait, then waits for every
  // request's thread, at most HANDLER_WAIT_S. False when some are still
  // running: what they use must then stay alive (the caller ends the
  // process without tearing the console or the server down).
  bool stop();
  int port() const { return port_; }
  // Threads serving a request now.
  int handlers() const;
  // Connections whose request line and headers are still awaited.
  size_t waiting_heads() const;
  // How a request's thread is started (a detached std::thread unless set;
  // it may throw, as a thread that cannot be made does). Set it before
  // start().
  using ThreadStarter = ConnectionLoop::ThreadStarter;
  void set_thread_starter(ThreadStarter start);

 private:
  Served serve(HttpConnection& c, const HttpRequest& req);
  // The answer to one request, its body read where it has one; none when
  // the connection broke.
  std::optional<Served> answer(HttpConnection& c, const HttpRequest& req, HttpAnswer& res);
  void answer_post(const std::string& path, std::string body, HttpAnswer& res);
  // The CSV of the page's sheet, streamed; a refusal in the usual envelope.
  void answer_sheet_csv(const json::Value& body, HttpAnswer& res);
  Console& console_;
  const std::string page_key_;
  ThreadStarter start_;
  std::unique_ptr<ConnectionLoop> loop_;
  int port_ = 0;
  bool stopped_ = false;
  bool clean_ = true;
};

// The first of `count` ports from `start` that binds on 127.0.0.1; none when
// all are taken.
std::optional<int> find_port(int start, int count = 20);

}  // namespace klimora::webui
