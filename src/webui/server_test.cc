/*
 * Tests the console server's free functions and its port search without ever reaching a processor.
 * It covers the reply envelopes, which come in Chinese by default and in English under a language
 * scope, and dispatch's refusals on a console that has no session. It also covers the check made
 * on a request body before it is parsed, and find_port around a started server. Every console here
 * is built on NoLinks, so any route that tried to open a link would get a LinkError rather than
 * touch a network.
 */
#include <gtest/gtest.h>

#include "controller/link_error.h"
#include "json/json.h"
#include "webui/request.h"
#include "webui/server.h"
#include "webui/session.h"

namespace klimora::webui {
namespace {

json::Value req(const char* text) { return json::parse(text); }

TEST(Envelope, OkComesLastOnSuccessAndFirstOnRefusal) {
  // The success envelope renders with ", " and ": " separators, keeps non-ASCII text as is, and
  // puts "ok": true after all of the result's members.
  EXPECT_EQ(ok_reply(req(R"({"host":"h","n":[1,2],"名":"客厅"})")), R"({"host": "h", "n": [1, 2], "名": "客厅", "ok": true})");
  EXPECT_EQ(refusal_reply(common::Message("webui.unknown_route")),
            R"({"ok": false, "error": "未知接口", "code": "webui.unknown_route"})");
  {
    // Inside this scope the same message id renders in English while the code stays the id; once
    // the block ends the rendering is Chinese again.
    common::LangScope en(common::Lang::en);
    EXPECT_EQ(refusal_reply(common::Message("webui.unknown_route")),
              R"({"ok": false, "error": "Unknown interface", "code": "webui.unknown_route"})");
  }
  // A verbatim text carries no message id, so the default fallback code "refused" fills the code
  // member.
  EXPECT_EQ(refusal_reply(common::Message::verbatim("x")), R"({"ok": false, "error": "x", "code": "refused"})");
}

// A console that never reaches a processor.
class NoLinks : public controller::LinkFactory {
 public:
  // Both opens throw, so any route that needs a link fails here; the cases below all refuse before
  // any link would be opened.
  std::unique_ptr<controller::Transport> open_transport(const std::string&, const std::string&, const std::string&,
                                                        std::optional<int>) override {
    throw controller::LinkError(controller::LinkErrorKind::Other, "unreachable");
  }
  std::unique_ptr<controller::SftpClient> open_files(controller::Transport&) override {
    throw controller::LinkError(controller::LinkErrorKind::Other, "unreachable");
  }
};

TEST(Dispatch, RefusalsWithoutASession) {
  NoLinks links;
  Console console(ConsoleSettings{}, links, controller::system_clock());
  // Connect checks the host first, and a blank host counts as missing; it then checks the password
  // and only then the user. Routes that need a processor refuse with not_connected, while state
  // and disconnect answer connected false with ok.
  struct Case {
    const char* path;
    const char* body;
    const char* reply;
  } cases[] = {
      {"/api/connect", "{}", R"({"ok": false, "error": "请填写 CH 的 IP 地址", "code": "webui.need_host"})"},
      {"/api/connect", R"({"host":"  ","user":"u","password":"p"})", R"({"ok": false, "error": "请填写 CH 的 IP 地址", "code": "webui.need_host"})"},
      {"/api/connect", R"({"host":"h","user":"u"})", R"({"ok": false, "error": "请填写 SSH 密码", "code": "webui.need_password"})"},
      {"/api/connect", R"({"host":"h","user":" ","password":"p"})", R"({"ok": false, "error": "请填写 SSH 用户名", "code": "webui.need_user"})"},
      {"/api/preview", R"({"zones":3})", R"({"ok": false, "error": "还没有连接 CH，请先在上面填 IP 和口令", "code": "webui.not_connected"})"},
      {"/api/apply", "{}", R"({"ok": false, "error": "还没有连接 CH，请先在上面填 IP 和口令", "code": "webui.not_connected"})"},
      {"/api/status", "{}", R"({"ok": false, "error": "还没有连接 CH，请先在上面填 IP 和口令", "code": "webui.not_connected"})"},
      {"/api/state", "{}", R"({"connected": false, "ok": true})"},
      {"/api/disconnect", "{}", R"({"connected": false, "ok": true})"},
  };
  // value_or("none") turns a path that dispatch does not know into a plain mismatch instead of a
  // crash on an empty optional.
  for (const auto& c : cases)
    EXPECT_EQ(dispatch(console, c.path, req(c.body)).value_or("none"), c.reply) << c.path << c.body;
  // The health answer belongs to the server, not to the operations, so dispatch gives nothing for
  // it.
  EXPECT_FALSE(dispatch(console, "/api/health", req("{}")).has_value());
}

// A body is looked at before anything is built of it: only an object with no
// more values than a request can hold is parsed, so what a request costs
// once read is bounded whatever its bytes.
TEST(Requests, OnlyABodyARouteCouldTakeIsBuilt) {
  // Builds an object holding one array of n zeros, which is n + 2 values with the array and the
  // object. For example, MAX_REQUEST_VALUES - 2 zeros gives exactly MAX_REQUEST_VALUES values.
  auto values = [](size_t n) {
    std::string body = "{\"names\": [0";
    for (size_t i = 1; i < n; ++i) body += ",0";
    return body + "]}";
  };
  struct Case {
    std::string body;
    bool fits;
  } cases[] = {
      {"{}", true},
      {" \r\n\t{\"zones\": 3}", true},
      {"[1, 2]", false},
      {"\"host\"", false},
      {"", false},
      {"   ", false},
      {values(MAX_REQUEST_VALUES - 2), true},  // with the object and the array: the most
      {values(MAX_REQUEST_VALUES - 1), false},
      // Commas and brackets inside texts are no values.
      {"{\"names\": [\"" + std::string(3 * MAX_REQUEST_VALUES, ',') + "\\\"[{\"]}", true},
  };
  // The last case only fits because the commas, the escaped quote and the brackets inside the
  // string are not counted as values.
  for (const auto& c : cases) EXPECT_EQ(could_be_request(c.body), c.fits) << c.body.substr(0, 40);
}

// Once the server holds the first free port, a search starting from that port must move past it,
// and a one-port search of it finds nothing.
TEST(Ports, TheFirstFreePortIsTaken) {
  auto p = find_port(24990, 5);
  ASSERT_TRUE(p.has_value());
  NoLinks links;
  Console console(ConsoleSettings{}, links, controller::system_clock());
  ConsoleServer s(console, "page-key");
  ASSERT_TRUE(s.start(*p));
  auto next = find_port(*p, 5);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, *p);
  EXPECT_FALSE(find_port(*p, 1).has_value());
  s.stop();
}

}  // namespace
}  // namespace klimora::webui
