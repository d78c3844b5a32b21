// The console's HTTP server on 127.0.0.1: the page, the health answer and the
// six operations. It answers only the console's own page: a request whose
// Host is not this address, or a POST from another origin, is refused, so no
// other web page the operator opens can drive the processor.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "json/value.h"

namespace httplib {
class Server;
}

namespace klimora::webui {

inline constexpr const char* APP_NAME = "Klimora";
inline constexpr const char* VERSION = "1.17";

// A reply body in the console's JSON form: ", " and ": ", non-ASCII as is.
std::string reply_json(const json::Value& v);
// The envelope: the result's members then "ok": true.
std::string ok_reply(const json::Value& result);
// {"ok": false, "error": text}.
std::string refusal_reply(const std::string& text);

// Runs one operation by its path and answers its envelope; internal failures
// go to the run log. Unknown paths give nothing.
std::optional<std::string> dispatch(const std::string& path, const json::Value& req);

class ConsoleServer {
 public:
  ConsoleServer();
  ~ConsoleServer();
  // Binds 127.0.0.1:port and serves on a background thread; false when the
  // port cannot be bound.
  bool start(int port);
  void stop();
  int port() const { return port_; }

 private:
  void install_routes();
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// The first of `count` ports from `start` that binds on 127.0.0.1; none when
// all are taken.
std::optional<int> find_port(int start, int count = 20);

}  // namespace klimora::webui
