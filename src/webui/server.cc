#include "webui/server.h"

// The HTTP library listens with a backlog of 5 unless told otherwise: a page
// opening many connections at once would wait a second for each retry. The
// setting reaches a header-only build of the library; Debian's compiled one
// keeps 5, and start() widens its queue afterwards.
#define CPPHTTPLIB_LISTEN_BACKLOG ::klimora::webui::LISTEN_BACKLOG
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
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
#include "controller/link_error.h"
#include "json/json.h"
#include "webui/api.h"
#include "webui/bacnet_api.h"
#include "webui/secret.h"
#include "webui/session.h"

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
    {"/api/journal", api_journal}, {"/api/reboot", api_reboot},
};

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

}  // namespace

// The handler threads alive, for shutdown to wait on, and the bound on them.
struct ConsoleServer::Handlers {
  std::mutex m;
  std::condition_variable done;       // a handler ended
  int running = 0;
  bool clean = true;
  bool stopping = false;
  ThreadStarter start;  // none: a detached std::thread
};

namespace {

// Where the connection served on this thread stands.
struct Connection {
  common::SocketHandle sock = 0;
  std::chrono::steady_clock::time_point head_deadline;
  bool reading_head = true;  // the request line and headers are still coming
  bool close_after = false;  // the answer leaves a body unread: no next request
};
thread_local Connection* t_connection = nullptr;
// Set while a connection is handed back without a thread of its own: it is
// answered 503 at once and closed.
thread_local bool t_refuse = false;

// Runs a connection that gets no thread of its own: the server answers it
// "busy" and closes it, on the accepting thread, without waiting for it.
void refuse(std::function<void()>& fn) {
  t_refuse = true;
  try {
    fn();
  } catch (...) {
  }
  t_refuse = false;
}

// One thread per connection, at most MAX_CONNECTIONS at once: the accept
// loop waits for one to end before it takes the next connection, which
// meanwhile waits in the listen queue. A thread that cannot be started
// costs that one connection a 503, never the process. Shutdown waits for
// them all (with a bound).
class BoundedThreads : public httplib::TaskQueue {
 public:
  explicit BoundedThreads(std::shared_ptr<ConsoleServer::Handlers> h) : h_(std::move(h)) {}
  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock<std::mutex> g(h_->m);
      h_->done.wait(g, [&] { return h_->running < MAX_CONNECTIONS || h_->stopping; });
      if (h_->stopping) {
        g.unlock();
        refuse(fn);
        return;
      }
      ++h_->running;
    }
    auto serve = [h = h_, fn]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        common::log_internal_error(common::type_name_of(e), e.what(), "  while serving a connection");
      } catch (...) {
        common::log_internal_error("Error", "unknown failure", "  while serving a connection");
      }
      std::lock_guard<std::mutex> g(h->m);
      --h->running;
      h->done.notify_all();
    };
    try {
      if (h_->start)
        h_->start(std::move(serve));
      else
        std::thread(std::move(serve)).detach();
    } catch (...) {
      {
        std::lock_guard<std::mutex> g(h_->m);
        --h_->running;
        h_->done.notify_all();
      }
      refuse(fn);
    }
  }
  void shutdown() override {
    std::unique_lock<std::mutex> g(h_->m);
    h_->clean = h_->done.wait_for(g, std::chrono::duration<double>(HANDLER_WAIT_S), [&] { return h_->running == 0; });
  }

 private:
  std::shared_ptr<ConsoleServer::Handlers> h_;
};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The connection's bytes, read through a small buffer. While the request
// line and headers come in, every wait is cut at their deadline; after that
// a read may pause READ_PAUSE_S.
class DeadlineStream : public httplib::Stream {
 public:
  explicit DeadlineStream(Connection& c) : c_(c) {}
  bool is_readable() const override { return off_ < len_ || common::wait_socket_readable(c_.sock, wait_ms()) > 0; }
  bool is_writable() const override { return common::wait_socket_writable(c_.sock, READ_PAUSE_S * 1000) > 0; }
  ssize_t read(char* ptr, size_t size) override {
    if (off_ >= len_) {
      int ms = wait_ms();
      if (ms <= 0 || common::wait_socket_readable(c_.sock, ms) <= 0) return -1;
      long n = common::socket_receive(c_.sock, buf_, sizeof buf_);
      if (n <= 0) return n < 0 ? -1 : 0;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return common::socket_send(c_.sock, ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { common::socket_peer(c_.sock, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = -1;
  }
  socket_t socket() const override { return static_cast<socket_t>(c_.sock); }

 private:
  int wait_ms() const {
    return c_.reading_head ? std::min(remaining_ms(c_.head_deadline), READ_PAUSE_S * 1000) : READ_PAUSE_S * 1000;
  }
  Connection& c_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

constexpr const char* BUSY_ANSWER =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

// The library's server with the connection loop of our own: the header
// deadline, the refusal of connections without a thread, and keep-alive
// waits that end as soon as the server stops.
class ConsoleHttp : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto handle = static_cast<common::SocketHandle>(sock);
    if (t_refuse) {
      (void)common::socket_send(handle, BUSY_ANSWER, std::strlen(BUSY_ANSWER));
      common::close_socket(handle);
      return false;
    }
    Connection conn;
    conn.sock = handle;
    t_connection = &conn;
    DeadlineStream strm(conn);
    bool ok = false;
    for (size_t left = KEEP_ALIVE_MAX; left > 0 && next_request_comes(handle); --left) {
      conn.reading_head = true;
      conn.close_after = false;
      conn.head_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HEADER_LIMIT_S);
      bool closed = false;
      ok = process_request(strm, left == 1 || !is_running(), closed, nullptr);
      if (!ok || closed || conn.close_after) break;
    }
    t_connection = nullptr;
    if (conn.close_after) linger(handle);
    common::close_socket(handle);
    return ok;
  }
  // After an answer that left a body unread: the answer is sent whole, then
  // what the client still sends is read and dropped for a short while, so
  // that closing does not reset the connection before the client has read
  // the answer.
  static void linger(common::SocketHandle s) {
    common::end_sending(s);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(LINGER_S);
    char sink[16384];
    for (size_t dropped = 0; dropped < LINGER_MAX_BYTES;) {
      int ms = remaining_ms(end);
      if (ms <= 0 || common::wait_socket_readable(s, ms) <= 0) return;
      long n = common::socket_receive(s, sink, sizeof sink);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }
  static constexpr int LINGER_S = 2;
  static constexpr size_t LINGER_MAX_BYTES = 2 * MAX_BODY;
  // Waits for the first byte of the next request, at most KEEP_ALIVE_S, in
  // short steps so that a stopping server lets go at once.
  bool next_request_comes(common::SocketHandle s) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(KEEP_ALIVE_S);
    while (is_running()) {
      int ms = std::min(remaining_ms(end), 100);
      int r = common::wait_socket_readable(s, ms);
      if (r != 0) return r > 0;
      if (remaining_ms(end) == 0) return false;
    }
    return false;
  }
  static constexpr size_t KEEP_ALIVE_MAX = 1000;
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

bool is_route(const std::string& path) {
  if (path == SHEET_CSV_ROUTE) return true;
  for (const auto& r : ROUTES)
    if (path == r.path) return true;
  return false;
}

namespace {

// A Content-Disposition for a download named in UTF-8: a plain fallback
// name for old clients and the real name percent-encoded (RFC 6266).
std::string attachment_header(const std::string& name) {
  std::string plain, encoded;
  for (unsigned char ch : name) {
    plain += ch < 0x80 && ch != '"' && ch != '\\' ? static_cast<char>(ch) : '_';
    if (std::isalnum(ch) && ch < 0x80) {
      encoded += static_cast<char>(ch);
    } else if (ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      encoded += static_cast<char>(ch);
    } else {
      static const char* HEX = "0123456789ABCDEF";
      encoded += '%';
      encoded += HEX[ch >> 4];
      encoded += HEX[ch & 15];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// Where the streamed CSV of one sheet stands.
struct CsvStream {
  std::shared_ptr<const native_build::HandoverSheet> sheet;
  bool head_sent = false;
  size_t next = 0;  // the first zone not yet written
};

}  // namespace

std::optional<std::string> dispatch(Console& console, const std::string& path, const json::Value& req) {
  for (const auto& r : ROUTES) {
    if (path != r.path) continue;
    std::shared_ptr<Session> page;
    try {
      // Every call after connect acts only on the session its page
      // connected: a token that is no longer the session's is refused here,
      // before any operation runs, and the reply names the processor the
      // page works on.
      if (r.op != api_connect) page = console.page_session(req);
      json::Value result = r.op(console, req);
      if (page && result.is_object() && !result.find("processor")) result.as_object().set("processor", page->processor);
      return ok_reply(result);
    } catch (const common::Fail& f) {
      return refusal_reply(f.what());
    } catch (const controller::LinkError& e) {
      // The session's link died under the operation (the processor went
      // away, rebooted or dropped the channel): no fault of the program.
      // The dead session goes, so the page does not go on as if connected.
      if (!page) {
        common::log_internal_error(common::type_name_of(e), e.what(), std::string("  while answering ") + path);
        return refusal_reply(common::type_name_of(e) + ": " + e.what());
      }
      console.drop_session_if(page);
      return refusal_reply("和 CH " + page->processor + " 的连接断了，这次没有做完。请确认 CH 开着、网络通，再重新连接。");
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

ConsoleServer::ConsoleServer(Console& console, std::string page_key)
    : console_(console),
      page_key_(std::move(page_key)),
      handlers_(std::make_shared<Handlers>()),
      srv_(std::make_unique<ConsoleHttp>()) {}

ConsoleServer::~ConsoleServer() {
  if (!stop()) {
    // Handlers still run inside the server: it must outlive them.
    (void)srv_.release();
  }
}

void ConsoleServer::set_thread_starter(ThreadStarter start) {
  std::lock_guard<std::mutex> g(handlers_->m);
  handlers_->start = std::move(start);
}

int ConsoleServer::handlers() const {
  std::lock_guard<std::mutex> g(handlers_->m);
  return handlers_->running;
}

void ConsoleServer::install_routes() {
  httplib::Server& s = *srv_;
  s.new_task_queue = [h = handlers_] { return new BoundedThreads(h); };
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(KEEP_ALIVE_S);
  s.set_read_timeout(READ_PAUSE_S);
  s.set_payload_max_length(MAX_BODY);

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The request line and headers are in; what follows is the body.
    if (t_connection) t_connection->reading_head = false;
    const bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    // An answer given before the body is read ends the connection: the
    // unread body must not be taken for the next request.
    auto unread = [&] {
      if (!has_body) return;
      res.set_header("Connection", "close");
      if (t_connection) t_connection->close_after = true;
    };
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
      unread();
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!headers_sound(req)) {
      res.status = 400;
      res.set_header("Connection", "close");
      if (t_connection) t_connection->close_after = true;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "POST") {
      res.status = 501;
      res.set_header("Connection", "close");
      if (t_connection) t_connection->close_after = true;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST") {
      // Only the page opened from this launch's address knows the key.
      if (!same_secret(page_key_, req.get_header_value(KEY_HEADER))) {
        res.status = 403;
        res.set_content(refusal_reply("拒绝：请求没有带本次启动的界面密钥，请从启动时给出的界面地址打开本工具"), JSON_TYPE);
        unread();
        return httplib::Server::HandlerResponse::Handled;
      }
      // Unknown paths and oversized bodies are refused before a byte of
      // the body is read.
      if (!is_route(req.path)) {
        res.status = 404;
        res.set_content(refusal_reply("未知接口"), JSON_TYPE);
        unread();
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.has_header("Content-Length") && req.get_header_value("Content-Length").size() > 9) {
        res.status = 413;
        unread();
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.has_header("Content-Length") && std::stoull(req.get_header_value("Content-Length")) > MAX_BODY) {
        res.status = 413;
        unread();
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // A POST with neither a length nor chunks has no body: it is answered at
    // once instead of waiting for the client to close.
    if (req.method == "POST" && !has_body) {
      answer_post(req, std::string(), res);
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
  // The body is read here, by a length or in chunks, never beyond MAX_BODY.
  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool too_big = false;
    bool whole = reader([&](const char* data, size_t n) {
      if (n > MAX_BODY - body.size()) {
        too_big = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_big || !whole) {
      res.status = too_big || res.status == 413 ? 413 : 400;
      res.set_header("Connection", "close");
      if (t_connection) t_connection->close_after = true;
      return;
    }
    answer_post(req, body, res);
  });
  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer_post(req, req.body, res); });
}

void ConsoleServer::answer_post(const httplib::Request& req, const std::string& raw, httplib::Response& res) {
  // An empty body stands for the empty request; anything else must be one
  // JSON object in valid UTF-8, or the request is refused as such rather
  // than read as something the operator did not send.
  json::Value body = json::Value::object();
  if (!raw.empty()) {
    bool usable = json::is_valid_utf8(raw);
    if (usable) {
      try {
        json::Value v = json::parse(raw);
        usable = v.is_object();
        if (usable) body = std::move(v);
      } catch (const json::ParseError&) {
        usable = false;
      }
    }
    if (!usable) {
      res.status = 400;
      res.set_content(refusal_reply("请求格式不对"), JSON_TYPE);
      return;
    }
  }
  if (req.path == SHEET_CSV_ROUTE) {
    answer_sheet_csv(body, res);
    return;
  }
  auto answer = dispatch(console_, req.path, body);
  if (!answer) {
    res.status = 404;
    res.set_content(refusal_reply("未知接口"), JSON_TYPE);
    return;
  }
  res.set_content(*answer, JSON_TYPE);
}

void ConsoleServer::answer_sheet_csv(const json::Value& body, httplib::Response& res) {
  SheetDownload d;
  try {
    d = sheet_download(console_, body);
  } catch (const common::Fail& f) {
    res.set_content(refusal_reply(f.what()), JSON_TYPE);
    return;
  } catch (const std::exception& e) {
    const std::string type = common::type_name_of(e);
    common::log_internal_error(type, e.what(), std::string("  while answering ") + SHEET_CSV_ROUTE);
    res.set_content(refusal_reply(type + ": " + e.what()), JSON_TYPE);
    return;
  }
  // Written in pieces as they are made, in chunks: the sheet is never held
  // whole as text, however many zones it has.
  res.set_header("Content-Disposition", attachment_header(d.name));
  auto state = std::make_shared<CsvStream>();
  state->sheet = std::move(d.sheet);
  res.set_chunked_content_provider("text/csv; charset=utf-8", [state](size_t, httplib::DataSink& sink) {
    const native_build::HandoverSheet& sheet = *state->sheet;
    std::string piece;
    if (!state->head_sent) {
      piece = native_build::sheet_csv_head(sheet);
      state->head_sent = true;
    } else if (state->next < sheet.zones.size()) {
      piece = native_build::sheet_csv_zones(sheet, state->next, native_build::CSV_ZONES_PER_PIECE);
      state->next += native_build::CSV_ZONES_PER_PIECE;
    } else {
      sink.done();
      return true;
    }
    return sink.write(piece.data(), piece.size());
  });
}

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
    {
      // An accept loop waiting for a free slot lets go.
      std::lock_guard<std::mutex> g(handlers_->m);
      handlers_->stopping = true;
      handlers_->done.notify_all();
    }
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
