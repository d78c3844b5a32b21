#include "webui/server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/app_dir.h"
#include "common/fail.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/run_log.h"
#include "common/secrets.h"
#include "common/sockets.h"
#include "common/text.h"
#include "controller/link_error.h"
#include "json/json.h"
#include "native_build/plan_error.h"
#include "webui/api.h"
#include "webui/bacnet_api.h"
#include "webui/connection_loop.h"
#include "webui/http_wire.h"
#include "webui/request.h"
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
    {"/api/open_copy", api_open_copy}, {"/api/plan/save", api_plan_save}, {"/api/plan/open", api_plan_open},
};

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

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
// repeated with the same value) and never beside a Transfer-Encoding; a
// Transfer-Encoding only of chunks: a request read two ways by two parties
// is refused rather than guessed at.
bool headers_sound(const HttpRequest& req) {
  if (req.count("Host") > 1) return false;
  const size_t encodings = req.count("Transfer-Encoding");
  if (encodings > 1 || (encodings == 1 && common::lower_ascii(req.value("Transfer-Encoding")) != "chunked"))
    return false;
  const size_t lengths = req.count("Content-Length");
  if (lengths == 0) return true;
  if (encodings) return false;
  const std::string first = req.value("Content-Length");
  if (first.empty() || !common::all_digits(first)) return false;
  for (size_t i = 1; i < lengths; ++i)
    if (req.value("Content-Length", i) != first) return false;
  return true;
}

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
    } catch (const json::ParseError& e) {
      // A processor's file that reads as no JSON is damaged: the operator's
      // to mend, no fault of the program.
      return refusal_reply("CH 上有配置文件已损坏：不是完整的 JSON（第 " + std::to_string(e.line) + " 行第 " +
                           std::to_string(e.column) + " 列起读不下去）。请先修好这个文件，或联系供应商。");
    } catch (const native_build::PlanError& e) {
      // The planner's refusal of a request the page sent: the operator's
      // to correct, no fault of the program.
      return refusal_reply(e.message().text());
    } catch (const std::exception& e) {
      std::string type = common::type_name_of(e);
      common::log_internal_error(type, e.what(), std::string("  while answering ") + path);
      return refusal_reply(type + ": " + e.what());
    } catch (...) {
      common::log_internal_error("Error", "unknown failure", std::string("  while answering ") + path);
      return refusal_reply("Error: unknown failure");
    }
  }
  return std::nullopt;
}

namespace {

// The largest body each route takes: the preview carries a room and a name
// per zone; every other route a few fields.
size_t body_limit(const std::string& path) {
  return path == "/api/preview" || path == "/api/plan/open" ? MAX_BODY : SMALL_BODY;
}

const std::string& server_name() {
  static const std::string name = std::string("Klimora/") + VERSION + " (loopback console)";
  return name;
}

// A body of more than this many bytes leaves the heap's free memory to be
// given back once it is answered.
constexpr size_t LARGE_BODY = 1024 * 1024;

}  // namespace

ConsoleServer::ConsoleServer(Console& console, std::string page_key)
    : console_(console), page_key_(std::move(page_key)) {}

ConsoleServer::~ConsoleServer() { (void)stop(); }

void ConsoleServer::set_thread_starter(ThreadStarter start) { start_ = std::move(start); }

int ConsoleServer::handlers() const { return loop_ ? loop_->workers() : 0; }

size_t ConsoleServer::waiting_heads() const { return loop_ ? loop_->waiting() : 0; }

bool ConsoleServer::start(int port) {
  port_ = port;
  auto listener = common::listen_loopback(port, LISTEN_BACKLOG);
  if (!listener) return false;
  loop_ = std::make_unique<ConnectionLoop>(
      [this](HttpConnection& c, const HttpRequest& req) { return serve(c, req); }, start_);
  loop_->start(*listener);
  return true;
}

bool ConsoleServer::stop() {
  if (!stopped_) {
    stopped_ = true;
    clean_ = !loop_ || loop_->stop(HANDLER_WAIT_S);
  }
  return clean_;
}

Served ConsoleServer::serve(HttpConnection& c, const HttpRequest& req) {
  HttpAnswer a;
  std::optional<Served> out = answer(c, req, a);
  if (!out) return Served{};  // the connection broke: nothing to answer on
  const std::string connection = common::lower_ascii(req.value("Connection"));
  if (connection == "close" || (req.version_1_0 && connection != "keep-alive")) out->keep = false;
  a.close = a.close || !out->keep || out->unread;
  if (a.close) out->keep = false;
  if (!write_answer(c.sock, a, server_name())) return Served{};
  return *out;
}

std::optional<Served> ConsoleServer::answer(HttpConnection& c, const HttpRequest& req, HttpAnswer& res) {
  const std::string length = req.value("Content-Length");
  const bool has_body = req.has("Transfer-Encoding") || (req.has("Content-Length") && length != "0");
  // An answer given before the body is read ends the connection: the
  // unread body must not be taken for the next request.
  const Served unread{false, has_body};
  const Served keep{true, false};
  auto refuse = [&](int status, const char* text) {
    res.status = status;
    if (text) res.set(refusal_reply(text), JSON_TYPE);
    return unread;
  };

  const std::string port = std::to_string(port_);
  const std::string host = common::lower_ascii(req.value("Host"));
  const bool host_ok = host == "127.0.0.1:" + port || host == "localhost:" + port;
  bool origin_ok = true;
  if (req.method == "POST" && req.has("Origin")) {
    const std::string origin = common::lower_ascii(req.value("Origin"));
    origin_ok = origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
  }
  if (!host_ok || !origin_ok) return refuse(403, "拒绝：本工具只接受它自己界面的请求");
  if (!headers_sound(req)) {
    res.close = true;
    return refuse(400, nullptr);
  }
  if (req.method != "GET" && req.method != "POST") {
    res.close = true;
    return refuse(501, nullptr);
  }

  if (req.method == "GET") {
    if (req.path == "/" || req.path == "/index.html") {
      try {
        res.set(page_html(console_.settings.dirs), "text/html; charset=utf-8");
      } catch (const common::Fail& f) {
        res.status = 500;
        res.set(f.what(), "text/plain; charset=utf-8");
      }
    } else if (req.path == "/api/health") {
      json::Object o;
      o.set("ok", true);
      o.set("app", APP_NAME);
      o.set("version", VERSION);
      res.set(reply_json(json::Value(std::move(o))), JSON_TYPE);
    } else {
      res.status = 404;
      res.set(refusal_reply("未知地址"), JSON_TYPE);
    }
    return has_body ? unread : keep;
  }

  // Only the page opened from this launch's address knows the key.
  if (!same_secret(page_key_, req.value(KEY_HEADER)))
    return refuse(403, "拒绝：请求没有带本次启动的界面密钥，请从启动时给出的界面地址打开本工具");
  // Unknown paths and oversized bodies are refused before a byte of the
  // body is read.
  if (!is_route(req.path)) return refuse(404, "未知接口");
  const size_t limit = body_limit(req.path);
  if (req.has("Content-Length") && (length.size() > 9 || std::stoull(length) > limit)) return refuse(413, nullptr);
  // A POST with neither a length nor chunks has no body: it is answered at
  // once instead of waiting for the client to close.
  if (!has_body) {
    answer_post(req.path, std::string(), res);
    return keep;
  }
  if (common::lower_ascii(req.value("Expect")) == "100-continue" && !send_all(c.sock, "HTTP/1.1 100 Continue\r\n\r\n"))
    return std::nullopt;
  std::string body;
  const BodyRead got = req.has("Content-Length") ? read_sized_body(c, std::stoull(length), limit, body)
                                                 : read_chunked_body(c, limit, body);
  if (got == BodyRead::Broken) return std::nullopt;
  if (got != BodyRead::Whole) {
    res.close = true;
    return refuse(got == BodyRead::TooLarge ? 413 : 400, nullptr);
  }
  const bool large = body.size() > LARGE_BODY;
  answer_post(req.path, std::move(body), res);
  if (large) common::release_free_memory();
  return keep;
}

void ConsoleServer::answer_post(const std::string& path, std::string raw, HttpAnswer& res) {
  // An empty body stands for the empty request; anything else must be one
  // JSON object in valid UTF-8 of a size a request can have, or the
  // request is refused as such rather than read as something the operator
  // did not send. Its shape is looked at before anything is built of it.
  json::Value body = json::Value::object();
  if (!raw.empty()) {
    bool usable = json::is_valid_utf8(raw) && could_be_request(raw);
    if (usable) {
      try {
        json::Value v = json::parse(raw);
        usable = v.is_object();
        if (usable) body = std::move(v);
      } catch (const json::ParseError&) {
        usable = false;
      }
    }
    // The connect's body carries the password: its bytes go before the
    // memory does.
    if (path == "/api/connect") common::wipe(raw);
    std::string().swap(raw);
    if (!usable) {
      res.status = 400;
      res.set(refusal_reply("请求格式不对"), JSON_TYPE);
      return;
    }
  }
  if (path == SHEET_CSV_ROUTE) {
    answer_sheet_csv(body, res);
    return;
  }
  auto answer = dispatch(console_, path, body);
  if (!answer) {
    res.status = 404;
    res.set(refusal_reply("未知接口"), JSON_TYPE);
    return;
  }
  res.set(std::move(*answer), JSON_TYPE);
}

void ConsoleServer::answer_sheet_csv(const json::Value& body, HttpAnswer& res) {
  SheetDownload d;
  try {
    d = sheet_download(console_, body);
  } catch (const common::Fail& f) {
    res.set(refusal_reply(f.what()), JSON_TYPE);
    return;
  } catch (const std::exception& e) {
    const std::string type = common::type_name_of(e);
    common::log_internal_error(type, e.what(), std::string("  while answering ") + SHEET_CSV_ROUTE);
    res.set(refusal_reply(type + ": " + e.what()), JSON_TYPE);
    return;
  }
  // Written in pieces as they are made, in chunks: the sheet is never held
  // whole as text, however many zones it has.
  res.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
  res.headers.emplace_back("Content-Disposition", attachment_header(d.name));
  auto state = std::make_shared<CsvStream>();
  state->sheet = std::move(d.sheet);
  res.next_piece = [state](std::string& piece) {
    const native_build::HandoverSheet& sheet = *state->sheet;
    if (!state->head_sent) {
      piece = native_build::sheet_csv_head(sheet);
      state->head_sent = true;
      return true;
    }
    if (state->next >= sheet.zones.size()) return false;
    piece = native_build::sheet_csv_zones(sheet, state->next, native_build::CSV_ZONES_PER_PIECE);
    state->next += native_build::CSV_ZONES_PER_PIECE;
    return true;
  };
}

std::optional<int> find_port(int start, int count) {
  for (int p = start; p < start + count; ++p) {
    if (common::loopback_port_free(p)) return p;
  }
  return std::nullopt;
}

}  // namespace klimora::webui
