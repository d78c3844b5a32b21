#include "webui/server.h"

// The HTTP library listens with a backlog of 5 unless told otherwise: a page
// opening many connections at once would wait a second for each retry. The
// setting reaches a header-only build of the library; Debian's compiled one
// keeps 5, and start() widens its queue afterwards.
#define CPPHTTPLIB_LISTEN_BACKLOG ::klimora::webui::LISTEN_BACKLOG
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/app_dir.h"
#include "common/fail.h"
#include "common/platform.h"
#include "common/run_log.h"
#include "common/text.h"
#include "json/json.h"
#include "webui/api.h"
#include "webui/bacnet_api.h"

namespace klimora::webui {

std::string reply_json(const json::Value& v) { return json::dump_spaced(v); }

std::string ok_reply(const json::Value& result) {
  json::Value v = result.is_object() ? result : json::Value::object();
  v.as_object().set("ok", true);
  return reply_json(v);
}

std::string refusal_reply(const std::string& text) {
  json::Object o;
  o.set("ok", false);
  o.set("error", text);
  return reply_json(json::Value(std::move(o)));
}

namespace {

using Operation = json::Value (*)(Console&, const json::Value&);
struct Route {
  const char* path;
  Operation op;
};
const Route ROUTES[] = {
    {"/api/connect", api_connect}, {"/api/preview", api_preview},     {"/api/apply", api_apply},
    {"/api/status", api_status},   {"/api/state", api_state},         {"/api/disconnect", api_disconnect},
    {"/api/sheet", api_sheet},     {"/api/bacnet", api_bacnet},
    {"/api/backups", api_backups}, {"/api/restore", api_restore},
};

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

}  // namespace

// The handler threads alive, for shutdown to wait on.
struct ConsoleServer::Handlers {
  std::mutex m;
  std::condition_variable done;
  int running = 0;
  bool clean = true;
};

namespace {

// One thread per connection, as long as it stays open. Its shutdown, run
// when the accept loop ends, waits for them all (with a bound).
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<ConsoleServer::Handlers> h) : h_(std::move(h)) {}
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(h_->m);
      ++h_->running;
    }
    std::thread([h = h_, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> g(h->m);
      --h->running;
      h->done.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> g(h_->m);
    h_->clean = h_->done.wait_for(g, std::chrono::duration<double>(HANDLER_WAIT_S), [&] { return h_->running == 0; });
  }

 private:
  std::shared_ptr<ConsoleServer::Handlers> h_;
};

std::string http_date() {
  std::time_t now = std::time(nullptr);
  const std::tm tm = common::utc_tm(now);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string page_html(const common::ProgramDirs& dirs) {
  auto path = common::find_shipped_file(dirs, "webui/index.html");
  if (path) {
    std::ifstream in(common::path_from_utf8(*path), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in || in.eof()) return ss.str();
  }
  throw common::Fail("界面文件缺失：webui/index.html");
}

// One Host; a Content-Length that is a whole number, given once (or only
// repeated with the same value) and never beside a Transfer-Encoding: a
// request read two ways by two parties is refused rather than guessed at.
bool headers_sound(const httplib::Request& req) {
  if (req.get_header_value_count("Host") > 1) return false;
  size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0) return true;
  if (req.has_header("Transfer-Encoding")) return false;
  std::string first = req.get_header_value("Content-Length", 0);
  if (!common::all_digits(first)) return false;
  for (size_t i = 1; i < lengths; ++i)
    if (req.get_header_value("Content-Length", i) != first) return false;
  return true;
}

// Operator refusals of the planner are answered like internal failures but
// are no fault of the program: the run log is for faults only.
bool is_operator_error(const std::string& type) { return type == "PlanError"; }

}  // namespace

std::optional<std::string> dispatch(Console& console, const std::string& path, const json::Value& req) {
  for (const auto& r : ROUTES) {
    if (path != r.path) continue;
    try {
      return ok_reply(r.op(console, req));
    } catch (const common::Fail& f) {
      return refusal_reply(f.what());
    } catch (const std::exception& e) {
      std::string type = common::type_name_of(e);
      if (!is_operator_error(type)) common::log_internal_error(type, e.what(), std::string("  while answering ") + path);
      return refusal_reply(type + ": " + e.what());
    } catch (...) {
      common::log_internal_error("Error", "unknown failure", std::string("  while answering ") + path);
      return refusal_reply("Error: unknown failure");
    }
  }
  return std::nullopt;
}

ConsoleServer::ConsoleServer(Console& console)
    : console_(console), handlers_(std::make_shared<Handlers>()), srv_(std::make_unique<httplib::Server>()) {}

ConsoleServer::~ConsoleServer() {
  if (!stop()) {
    // Handlers still run inside the server: it must outlive them.
    (void)srv_.release();
  }
}

int ConsoleServer::handlers() const {
  std::lock_guard<std::mutex> g(handlers_->m);
  return handlers_->running;
}

void ConsoleServer::install_routes() {
  httplib::Server& s = *srv_;
  s.new_task_queue = [h = handlers_] { return new ThreadPerConnection(h); };
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(KEEP_ALIVE_S);
  s.set_payload_max_length(16 * 1024 * 1024);

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string port = std::to_string(port_);
    std::string host = common::lower_ascii(req.get_header_value("Host"));
    bool host_ok = host == "127.0.0.1:" + port || host == "localhost:" + port;
    bool origin_ok = true;
    if (req.method == "POST" && req.has_header("Origin")) {
      std::string origin = common::lower_ascii(req.get_header_value("Origin"));
      origin_ok = origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
    }
    if (!host_ok || !origin_ok) {
      res.status = 403;
      res.set_content(refusal_reply("拒绝：本工具只接受它自己界面的请求"), JSON_TYPE);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!headers_sound(req)) {
      res.status = 400;
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "POST") {
      res.status = 501;
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A POST with neither a length nor chunks has no body: it is answered at
    // once instead of waiting for the client to close.
    if (req.method == "POST" && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      answer_post(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Server", std::string("Klimora/") + VERSION + " (loopback console)");
    res.set_header("Date", http_date());
  });

  auto page = [this](const httplib::Request&, httplib::Response& res) {
    try {
      res.set_content(page_html(console_.settings.dirs), "text/html; charset=utf-8");
    } catch (const common::Fail& f) {
      res.status = 500;
      res.set_content(f.what(), "text/plain; charset=utf-8");
    }
  };
  s.Get("/", page);
  s.Get("/index.html", page);
  s.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    json::Object o;
    o.set("ok", true);
    o.set("app", APP_NAME);
    o.set("version", VERSION);
    res.set_content(reply_json(json::Value(std::move(o))), JSON_TYPE);
  });
  s.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(refusal_reply("未知地址"), JSON_TYPE);
  });
  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer_post(req, res); });
}

void ConsoleServer::answer_post(const httplib::Request& req, httplib::Response& res) {
  json::Value body = json::Value::object();
  if (!req.body.empty() && json::is_valid_utf8(req.body)) {
    try {
      json::Value v = json::parse(req.body);
      if (v.is_object()) body = std::move(v);
    } catch (const json::ParseError&) {
    }
  }
  auto answer = dispatch(console_, req.path, body);
  if (!answer) {
    res.status = 404;
    res.set_content(refusal_reply("未知接口"), JSON_TYPE);
    return;
  }
  res.set_content(*answer, JSON_TYPE);
}

namespace {

}  // namespace

bool ConsoleServer::start(int port) {
  port_ = port;
  install_routes();
  if (!srv_->bind_to_port("127.0.0.1", port)) return false;
  common::widen_listen_backlog(port, LISTEN_BACKLOG);
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // Stopping works only once the accept loop runs.
  for (int i = 0; i < 5000 && !srv_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

bool ConsoleServer::stop() {
  if (!stopped_) {
    stopped_ = true;
    if (srv_) srv_->stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(handlers_->m);
    clean_ = handlers_->clean && handlers_->running == 0;
  }
  return clean_;
}

std::optional<int> find_port(int start, int count) {
  for (int p = start; p < start + count; ++p) {
    if (common::loopback_port_free(p)) return p;
  }
  return std::nullopt;
}

}  // namespace klimora::webui
