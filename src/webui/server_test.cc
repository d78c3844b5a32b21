#include <gtest/gtest.h>

#include "controller/link_error.h"
#include "json/json.h"
#include "webui/server.h"
#include "webui/session.h"

namespace klimora::webui {
namespace {

json::Value req(const char* text) { return json::parse(text); }

TEST(Envelope, OkComesLastOnSuccessAndFirstOnRefusal) {
  EXPECT_EQ(ok_reply(req(R"({"host":"h","n":[1,2],"名":"客厅"})")), R"({"host": "h", "n": [1, 2], "名": "客厅", "ok": true})");
  EXPECT_EQ(refusal_reply("未知接口"), R"({"ok": false, "error": "未知接口"})");
}

// A console that never reaches a processor.
class NoLinks : public controller::LinkFactory {
 public:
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
  struct Case {
    const char* path;
    const char* body;
    const char* reply;
  } cases[] = {
      {"/api/connect", "{}", R"({"ok": false, "error": "请填写 CH 的 IP 地址"})"},
      {"/api/connect", R"({"host":"  ","user":"u","password":"p"})", R"({"ok": false, "error": "请填写 CH 的 IP 地址"})"},
      {"/api/connect", R"({"host":"h","user":"u"})", R"({"ok": false, "error": "请填写 SSH 密码"})"},
      {"/api/connect", R"({"host":"h","user":" ","password":"p"})", R"({"ok": false, "error": "请填写 SSH 用户名"})"},
      {"/api/preview", R"({"zones":3})", R"({"ok": false, "error": "还没有连接 CH，请先在上面填 IP 和口令"})"},
      {"/api/apply", "{}", R"({"ok": false, "error": "还没有连接 CH，请先在上面填 IP 和口令"})"},
      {"/api/status", "{}", R"({"ok": false, "error": "还没有连接 CH，请先在上面填 IP 和口令"})"},
      {"/api/state", "{}", R"({"connected": false, "ok": true})"},
      {"/api/disconnect", "{}", R"({"connected": false, "ok": true})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dispatch(console, c.path, req(c.body)).value_or("none"), c.reply) << c.path << c.body;
  EXPECT_FALSE(dispatch(console, "/api/health", req("{}")).has_value());
}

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
