// The console's apply against a stand-in processor: the sample processor's
// files in a temporary directory behind a local sftp-server (which can refuse
// or cut chosen requests), a scripted text console, and a clock that never
// really sleeps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/fail.h"
#include "testing/fault_stream.h"
#include "controller/file_ops.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "testing/test_support.h"
#include "json/json.h"
#include "native_build/handover_sheet.h"
#include "webui/api.h"
#include "controller/backup.h"
#include "webui/bacnet_api.h"
#include "webui/console.h"
#include "webui/server.h"
#include "webui/session.h"
#include "webui/stand_in_test.h"

namespace klimora::webui {
namespace {

namespace fs = std::filesystem;
namespace t = controller::testing;
using t::Fault;
using namespace testing;

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : console(settings(), proc, clock) {
    for (const auto& f : FILES) before[f] = proc.read(f);
  }
  ConsoleSettings settings() const {
    ConsoleSettings s;
    s.dirs.resources = env_or("KLIMORA_SOURCE_DIR", ".") + std::string("/resources");
    s.dirs.app = app_dir.str();  // the backups go here
    return s;
  }
  json::Value call(json::Value (*op)(Console&, const json::Value&), const char* body) {
    return op(console, as_page(console, json::parse(body)));
  }
  void connect_and_preview(const char* preview = R"({"zones":3,"rooms":[{"id":52001,"count":1},{"id":52002,"count":2}]})") {
    call(api_connect, R"({"host":"10.0.0.9","user":"admin","password":"pw"})");
    json::Value p = call(api_preview, preview);
    ASSERT_TRUE(p.find("problems")->as_array().empty()) << json::dump_json(p);
  }
  // The apply's refusal or failure text.
  std::string apply_error() {
    try {
      call(api_apply, "{}");
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the apply went through";
    return "";
  }
  bool all_as_before() {
    for (const auto& f : FILES)
      if (proc.read(f) != before[f]) return false;
    return true;
  }
  bool rebooted() const { return std::count(proc.commands.begin(), proc.commands.end(), "REBOOT") > 0; }

  t::TempDir app_dir;
  StandIn proc;
  StepClock clock;
  Console console;
  std::map<std::string, std::string> before;
};

TEST_F(ApplyTest, WritesReadsBackAfterTheWaitAndRebootsOverAFreshLink) {
  connect_and_preview();
  json::Value r = call(api_apply, "{}");
  EXPECT_TRUE(r.find("rebooted")->as_bool());
  EXPECT_EQ(r.find("devices")->as_int(), 2);
  EXPECT_EQ(r.find("schedules")->as_int(), 2);
  EXPECT_EQ(r.find("reboot_at")->as_double(), 1.8e9 + 8.0);  // noted before the reboot is sent
  EXPECT_EQ(clock.slept, (std::vector<double>{8.0, 2.5}));  // the read-back wait, the reboot's dwell
  EXPECT_EQ(proc.commands, std::vector<std::string>{"REBOOT"});
  EXPECT_EQ(proc.opened, 2u);  // the session's link, then the reboot's own
  for (const auto& f : FILES) {
    EXPECT_EQ(static_cast<int64_t>(proc.read(f).size()), r.find("bytes")->find(controller::remote_basename(f))->as_int());
    EXPECT_FALSE(fs::exists(proc.path(f) + ".wbtmp"));
  }
  EXPECT_NE(proc.read(controller::DEVICES), before[controller::DEVICES]);
  EXPECT_EQ(apply_error(), "这次连接已经写入过并让 CH 重启了，请重新连接 CH 后再写入");
}

// Two pages: each call carries the token of its page's connect, and a page
// whose session another page replaced is refused before anything runs, on
// every route, without touching the other page's session.
TEST_F(ApplyTest, APageWhoseSessionWasReplacedIsRefusedOnEveryRoute) {
  connect_and_preview();
  const std::string first = console.current_session()->token;
  json::Value second = call(api_connect, R"({"host":"10.0.0.10:2222","user":"admin","password":"pw"})");
  ASSERT_EQ(second.find("processor")->as_string(), "10.0.0.10:2222");
  const std::string token = std::string(second.find("session")->as_string());
  ASSERT_NE(token, first);
  ASSERT_EQ(token.size(), 48u);
  call(api_preview, R"({"zones":3,"rooms":[{"id":52001,"count":1},{"id":52002,"count":2}]})");
  const std::string stale = R"({"ok": false, "error": "这一页连接的 CH 已经被另一页换掉了，请重新连接", "code": "webui.page_replaced"})";
  struct Case {
    const char* path;
    std::string body;
    std::string reply;
  } cases[] = {
      {"/api/apply", R"({"session":")" + first + R"("})", stale},
      {"/api/preview", R"({"session":")" + first + R"(","zones":1,"rooms":[{"id":52001,"count":1}]})", stale},
      {"/api/state", R"({"session":")" + first + R"("})", stale},
      {"/api/status", R"({"session":")" + first + R"("})", stale},
      {"/api/backups", R"({"session":")" + first + R"("})", stale},
      {"/api/restore", R"({"session":")" + first + R"(","id":"x"})", stale},
      {"/api/sheet", R"({"session":")" + first + R"("})", stale},
      {"/api/disconnect", R"({"session":")" + first + R"("})", stale},
      {"/api/apply", R"({"session":12})", stale},
      {"/api/apply", R"({"session":""})", stale},
      {"/api/apply", "{}", R"({"ok": false, "error": "还没有连接 CH，请先在上面填 IP 和口令", "code": "webui.not_connected"})"},
      {"/api/state", "{}", R"({"connected": false, "ok": true})"},
      {"/api/disconnect", "{}", R"({"connected": false, "ok": true})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dispatch(console, c.path, json::parse(c.body)).value_or("none"), c.reply) << c.path << c.body;
  EXPECT_TRUE(all_as_before());
  EXPECT_FALSE(rebooted());
  // The second page's session is untouched and its replies name its processor.
  json::Value st = json::parse(*dispatch(console, "/api/state", json::parse(R"({"session":")" + token + R"("})")));
  EXPECT_TRUE(st.find("connected")->as_bool());
  EXPECT_EQ(st.find("processor")->as_string(), "10.0.0.10:2222");
  EXPECT_EQ(st.find("preview")->find("summary")->find("zones")->as_int(), 3);
  json::Value applied = json::parse(*dispatch(console, "/api/apply", json::parse(R"({"session":")" + token + R"("})")));
  EXPECT_TRUE(applied.find("ok")->as_bool()) << json::dump_json(applied);
  EXPECT_EQ(applied.find("processor")->as_string(), "10.0.0.10:2222");
}

// Every route, writing (apply, restore) and reading, acts only on the
// session its page's token names, never on the one the console holds now: a
// page whose session the other page replaced is refused by the route, and by
// the operation itself, as when the other page's connect comes between the
// route's check and the operation. Nothing changes on either processor and
// no backup is kept. The page that holds the session is answered for its
// own processor, and restores only its own processor's backups.
TEST_F(ApplyTest, EveryRouteActsOnlyOnTheSessionItsTokenNames) {
  auto kept = [&] {  // backups on disk, by processor folder
    std::map<std::string, size_t> n;
    const fs::path root = app_dir.path() / controller::CONSOLE_BACKUP_DIR;
    if (!fs::exists(root)) return n;
    for (const auto& p : fs::directory_iterator(root)) {
      if (!p.is_directory()) continue;
      for (const auto& b : fs::directory_iterator(p.path())) n[p.path().filename().string()] += b.is_directory();
    }
    return n;
  };
  auto refusal = [&](const auto& op, const std::string& body) -> std::string {
    try {
      op(console, json::parse(body));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "answered";
  };
  auto with_session = [](const std::string& body, const std::string& token) {
    json::Value v = json::parse(body);
    v.as_object().set("session", token);
    return json::dump_json(v);
  };
  const std::string A = "10.0.0.9:22", B = "10.0.0.10:2222";

  // Page A writes once, so that it has a backup of its own to restore,
  // connects again, previews more zones and reads its sheet.
  connect_and_preview();
  call(api_apply, "{}");
  const std::string a_backup(call(api_backups, "{}").find("backups")->as_array().at(0).find("id")->as_string());
  const char* a_preview = R"({"zones":4,"rooms":[{"id":52001,"count":2},{"id":52002,"count":2}]})";
  connect_and_preview(a_preview);
  const std::string a = console.current_session()->token;
  const std::string a_sheet = std::to_string(call(api_sheet, R"({"limit":1})").find("sheet")->as_int());
  // Page B connects the other processor and previews there.
  call(api_connect, R"({"host":"10.0.0.10:2222","user":"admin","password":"pw"})");
  const std::string b = console.current_session()->token;
  const char* b_preview = R"({"zones":5,"rooms":[{"id":52001,"count":1},{"id":52002,"count":4}]})";
  ASSERT_TRUE(call(api_preview, b_preview).find("problems")->as_array().empty());
  ASSERT_NE(a, b);

  using Op = std::function<json::Value(Console&, const json::Value&)>;
  const Op csv = [](Console& c, const json::Value& req) { return json::Value(sheet_download(c, req).name); };
  struct Route {
    const char* path;  // none: a route the server streams itself
    Op op;
    std::string body;  // as page A sends it on its own session
    bool writes;
  };
  const std::vector<Route> routes = {
      {"/api/apply", api_apply, "{}", true},
      {"/api/restore", api_restore, R"({"id":")" + a_backup + R"("})", true},
      {"/api/preview", api_preview, a_preview, false},
      {"/api/state", api_state, "{}", false},
      {"/api/status", api_status, "{}", false},
      {"/api/backups", api_backups, "{}", false},
      {"/api/sheet", api_sheet, R"({"limit":1})", false},
      {"/api/sheet", api_sheet, R"({"sheet":)" + a_sheet + R"(,"offset":1})", false},
      {nullptr, csv, R"({"sheet":)" + a_sheet + "}", false},
      {"/api/bacnet", api_bacnet, R"({"recall":true})", false},
      {"/api/disconnect", api_disconnect, "{}", false},
  };
  const auto files = [&] {
    std::map<std::string, std::string> m;
    for (const auto& f : FILES) m[f] = proc.read(f);
    return m;
  };
  const auto files_before = files();
  const auto kept_before = kept();
  const size_t commands = proc.commands.size();
  const std::string stale = R"({"ok": false, "error": ")" + page_replaced().text() + R"(", "code": "webui.page_replaced"})";
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.path ? r.path : "/api/sheet_csv") + " " + r.body);
    const std::string body = with_session(r.body, a);
    if (r.path) {
      EXPECT_EQ(dispatch(console, r.path, json::parse(body)).value_or("none"), stale);
    }
    EXPECT_EQ(refusal(r.op, body), page_replaced().text());
    EXPECT_EQ(files(), files_before);
    EXPECT_EQ(proc.commands.size(), commands);
    EXPECT_EQ(kept(), kept_before);
    EXPECT_EQ(console.current_session()->token, b);
  }

  // Page B's own calls: every reading route names its processor, its
  // backups are its processor's only (none yet), and its write and its
  // restore go to its processor.
  for (const auto& r : routes) {
    if (r.writes || !r.path || std::string(r.path) == "/api/disconnect" || std::string(r.path) == "/api/status") continue;
    std::string body = r.body;
    if (std::string(r.path) == "/api/preview") body = b_preview;
    if (std::string(r.path) == "/api/sheet") body = R"({"limit":1})";
    SCOPED_TRACE(std::string(r.path) + " " + body);
    json::Value got = json::parse(*dispatch(console, r.path, json::parse(with_session(body, b))));
    EXPECT_TRUE(got.find("ok")->as_bool()) << json::dump_json(got);
    EXPECT_EQ(got.find("processor")->as_string(), B);
    if (const json::Value* listed = got.find("backups")) {
      EXPECT_TRUE(listed->as_array().empty());
    }
  }
  json::Value applied = json::parse(*dispatch(console, "/api/apply", json::parse(with_session("{}", b))));
  ASSERT_TRUE(applied.find("ok")->as_bool()) << json::dump_json(applied);
  EXPECT_EQ(applied.find("processor")->as_string(), B);
  json::Value status = json::parse(*dispatch(console, "/api/status", json::parse(with_session("{}", b))));
  EXPECT_EQ(status.find("processor")->as_string(), B) << json::dump_json(status);
  call(api_connect, R"({"host":"10.0.0.10:2222","user":"admin","password":"pw"})");
  const std::string b2 = console.current_session()->token;
  json::Array listed = call(api_backups, "{}").find("backups")->as_array();
  ASSERT_EQ(listed.size(), 1u);  // B's write only, never A's
  const std::string b_backup(listed[0].find("id")->as_string());
  EXPECT_NE(b_backup, a_backup);
  // A's backup is not this processor's; B's own one restores it.
  EXPECT_EQ(refusal(api_restore, with_session(R"({"id":")" + a_backup + R"("})", b2)).rfind("这台 CH（" + B + "）没有这份写入记录", 0),
            0u);
  json::Value restored =
      json::parse(*dispatch(console, "/api/restore", json::parse(with_session(R"({"id":")" + b_backup + R"("})", b2))));
  ASSERT_TRUE(restored.find("ok")->as_bool()) << json::dump_json(restored);
  EXPECT_EQ(restored.find("processor")->as_string(), B);
  EXPECT_EQ(files(), files_before);
  // A's write, and B's write and its restore.
  EXPECT_EQ(kept(), (std::map<std::string, size_t>{{"10.0.0.9_22", 1}, {"10.0.0.10_2222", 2}}));

  // A page whose session was dropped is refused on every route alike.
  console.drop_session();
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.path ? r.path : "/api/sheet_csv") + " " + r.body);
    EXPECT_EQ(refusal(r.op, with_session(r.body, b2)), page_dropped().text());
  }
}

// The session's link dies before anything is written: the page is told in
// the operator's words, the dead session goes, and nothing is logged as a
// fault of the program.
TEST_F(ApplyTest, ADeadLinkIsToldInTheOperatorsWordsAndEndsTheSession) {
  proc.rules = {t::fault_at(t::FXP_OPEN, "/ClimateSystem.cfg", 1, Fault::Cut)};  // apply's re-read
  connect_and_preview();
  const std::string body = R"({"session":")" + console.current_session()->token + R"("})";
  EXPECT_EQ(dispatch(console, "/api/apply", json::parse(body)).value_or(""),
            R"({"ok": false, "error": "和 CH 10.0.0.9:22 的连接断了，这次没有做完。请确认 CH 开着、网络通，再重新连接。", "code": "webui.link_lost"})");
  EXPECT_EQ(console.current_session(), nullptr);
  EXPECT_EQ(dispatch(console, "/api/state", json::parse(body)).value_or(""),
            R"({"ok": false, "error": "这一页的连接已经断开了，请重新连接", "code": "webui.page_dropped"})");
  EXPECT_TRUE(all_as_before());
  EXPECT_FALSE(rebooted());
}

// A write cut short from elsewhere left its temporary copies; the next
// connect removes them and leaves everything else as it was.
TEST_F(ApplyTest, AConnectRemovesTheCopiesACutWriteLeftBehind) {
  t::spit(proc.path(controller::DEVICES) + ".wbtmp", "half a file");
  t::spit(proc.path(controller::CLIMATE) + ".wbtmp", "");
  call(api_connect, R"({"host":"10.0.0.9","user":"admin","password":"pw"})");
  EXPECT_FALSE(fs::exists(proc.path(controller::DEVICES) + ".wbtmp"));
  EXPECT_FALSE(fs::exists(proc.path(controller::CLIMATE) + ".wbtmp"));
  EXPECT_TRUE(all_as_before());
}

// The stand-in processor, whose logins each wait until the test lets their
// host through: two connects are both under way, each past dropping the
// session before it, before either takes the slot.
class GatedLinks : public controller::LinkFactory {
 public:
  explicit GatedLinks(StandIn& inner) : inner_(inner) {}
  std::unique_ptr<controller::Transport> open_transport(const std::string& host, const std::string& user,
                                                        const std::string& password, std::optional<int> wait_s) override {
    {
      std::unique_lock<std::mutex> g(m_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(g, [&] { return open_.count(host) > 0; });
    }
    return inner_.open_transport(host, user, password, wait_s);
  }
  std::unique_ptr<controller::SftpClient> open_files(controller::Transport& t) override { return inner_.open_files(t); }
  void wait_for_logins(int n) {
    std::unique_lock<std::mutex> g(m_);
    changed_.wait(g, [&] { return waiting_ >= n; });
  }
  void let_through(const std::string& host) {
    std::lock_guard<std::mutex> g(m_);
    open_.insert(host);
    changed_.notify_all();
  }

 private:
  StandIn& inner_;
  std::mutex m_;
  std::condition_variable changed_;
  int waiting_ = 0;
  std::set<std::string> open_;
};

// Two pages connect at once: the connect that finishes first holds the
// slot and its page is served with its token; the other page is refused,
// never told ok with a token already dead, and its link is closed.
TEST_F(ApplyTest, OfTwoConnectsAtOnceTheFirstToFinishHoldsTheSlotAndTheOtherIsRefused) {
  for (const auto& [first, second] : {std::pair<std::string, std::string>{"10.0.0.9", "10.0.0.10"}, {"10.0.0.10", "10.0.0.9"}}) {
    SCOPED_TRACE(first);
    GatedLinks gate(proc);
    Console two(settings(), gate, clock);
    struct Outcome {
      std::string token, error;
    };
    auto connect = [&](const std::string& host, Outcome& out) {
      try {
        json::Value r = api_connect(two, json::parse(R"({"host":")" + host + R"(","user":"admin","password":"pw"})"));
        out.token = std::string(r.find("session")->as_string());
      } catch (const common::Fail& e) {
        out.error = e.what();
      }
    };
    Outcome won, lost;
    std::thread a(connect, first, std::ref(won));
    std::thread b(connect, second, std::ref(lost));
    gate.wait_for_logins(2);
    gate.let_through(first);
    a.join();
    gate.let_through(second);
    b.join();

    EXPECT_EQ(lost.error, page_replaced().text());
    EXPECT_TRUE(lost.token.empty());
    ASSERT_TRUE(won.error.empty()) << won.error;
    json::Value st = json::parse(*dispatch(two, "/api/state", json::parse(R"({"session":")" + won.token + R"("})")));
    EXPECT_TRUE(st.find("connected")->as_bool()) << json::dump_json(st);
    EXPECT_EQ(two.current_session()->host, first);
    EXPECT_EQ(proc.links_open(), 1);
    two.drop_session();
  }
}

// The hand-over sheet reads the processor as it is after the write, over a
// link of its own, and writes nothing. Its pages come from that one read.
TEST_F(ApplyTest, TheSheetReadsTheProcessorAsItIsNowAndPagesThatRead) {
  auto refusal = [&](const std::string& body) -> std::string {
    try {
      call(api_sheet, body.c_str());
    } catch (const common::Fail& f) {
      return f.what();
    }
    return "answered";
  };
  EXPECT_EQ(refusal("{}"), "还没有连接 CH，请先在上面填 IP 和口令");
  connect_and_preview();
  call(api_apply, "{}");
  std::map<std::string, std::string> written;
  for (const auto& f : FILES) written[f] = proc.read(f);
  size_t opened = proc.opened;
  json::Value first = call(api_sheet, R"({"limit":2})");
  EXPECT_EQ(proc.opened, opened + 1);
  EXPECT_EQ(first.find("processor")->as_string(), "10.0.0.9:22");
  EXPECT_EQ(first.find("csv"), nullptr);  // the CSV is streamed on its own route
  EXPECT_EQ(std::string(first.find("csv_name")->as_string()).rfind("交付单-10.0.0.9.22-", 0), 0u);
  const std::string number = std::to_string(first.find("sheet")->as_int());
  auto zones_of = [](const json::Value& r) {
    std::vector<int64_t> out;
    for (const auto& z : r.find("zones")->as_array()) {
      EXPECT_EQ(z.find("objects")->as_array().size(), 7u);
      out.push_back(z.find("zone")->as_int());
    }
    return out;
  };
  struct Page {
    std::string body;
    std::vector<int64_t> zones;
  } pages[] = {
      {R"({"limit":2})", {1, 2}},
      {R"({"sheet":)" + number + R"(,"offset":2,"limit":2})", {3}},  // the last page
      {R"({"sheet":)" + number + R"(,"offset":3,"limit":2})", {}},   // past the end
      {R"({"sheet":)" + number + R"(,"offset":0})", {1, 2, 3}},      // the usual page size
  };
  for (size_t i = 0; i < std::size(pages); ++i) {
    json::Value r = i ? call(api_sheet, pages[i].body.c_str()) : first;
    EXPECT_EQ(zones_of(r), pages[i].zones) << pages[i].body;
    EXPECT_EQ(r.find("total")->as_int(), 3) << pages[i].body;
    EXPECT_EQ(r.find("time")->as_string(), first.find("time")->as_string());
  }
  EXPECT_EQ(proc.opened, opened + 1);  // the processor was read once
  for (const auto& f : FILES) EXPECT_EQ(proc.read(f), written[f]) << f;

  // Page positions that are not whole numbers in range are refused as such.
  for (const char* bad : {R"({"limit":0})", R"({"limit":1001})", R"({"limit":1.5})", R"({"offset":-1})",
                          R"({"offset":"2"})", R"({"offset":1e400})"})
    EXPECT_EQ(refusal(bad).rfind("请求格式不对", 0), 0u) << bad;
  // A new read replaces the kept sheet: a page of the old one is refused.
  json::Value again = call(api_sheet, "{}");
  EXPECT_EQ(again.find("sheet")->as_int(), first.find("sheet")->as_int() + 1);
  EXPECT_EQ(refusal(R"({"sheet":)" + number + "}"), "这份交付单已经被新读的一份换掉了，请重新导出");

  proc.unreachable = true;
  EXPECT_EQ(refusal("{}").rfind("连不上 10.0.0.9:22，读不到交付单", 0), 0u);
}

TEST_F(ApplyTest, TheReadBackTriesOnceMoreAfterThePlatformPutFilesBack) {
  connect_and_preview();
  clock.on_sleep = [&](size_t n) {
    if (n == 1) proc.write(controller::DEVICES, before[controller::DEVICES]);
  };
  json::Value r = call(api_apply, "{}");
  EXPECT_TRUE(r.find("rebooted")->as_bool());
  EXPECT_EQ(clock.slept, (std::vector<double>{8.0, 5.0, 2.5}));
  EXPECT_NE(proc.read(controller::DEVICES), before[controller::DEVICES]);
}

TEST_F(ApplyTest, APlatformThatKeepsPuttingFilesBackIsNotRebooted) {
  connect_and_preview();
  clock.on_sleep = [&](size_t) { proc.write(controller::DEVICES, before[controller::DEVICES]); };
  std::string e = apply_error();
  EXPECT_EQ(e.rfind("写进去之后 CH 又把配置改回去了（设备名册 1/3）。", 0), 0u) << e;
  EXPECT_EQ(clock.slept, (std::vector<double>{8.0, 5.0}));
  EXPECT_FALSE(rebooted());
}

TEST_F(ApplyTest, AFailedWriteIsPutBackAndSaysEachFilesState) {
  struct Case {
    const char* name;
    std::vector<t::FaultRule> rules;
    const char* text;
  } cases[] = {
      {"a server without posix-rename refuses the rename onto Devices.cfg",
       {[seen = std::make_shared<int>(0)](const t::SftpRequest& r) {
         if (r.type == t::FXP_EXTENDED) return Fault::Refuse;
         bool onto_devices = r.type == t::FXP_RENAME && r.paths.back().ends_with("/Devices.cfg");
         return onto_devices && (*seen)++ == 0 ? Fault::Refuse : Fault::Pass;
       }},
       "写入 Devices.cfg 失败（rename "},
      {"the link dies at the rename onto SystemConfig.cfg",
       {t::fault_at(t::FXP_EXTENDED, "/SystemConfig.cfg", 0, Fault::Cut, "posix-rename@openssh.com")},
       "写入 SystemConfig.cfg 失败（"},
      // Once the documents are written: every schedule file was read before they changed.
      {"the schedule directory refuses",
       {[written = std::make_shared<bool>(false)](const t::SftpRequest& r) {
         if (r.type != t::FXP_OPEN) return Fault::Pass;
         if (r.paths.back().ends_with("Locations.json.wbtmp")) *written = true;
         return *written && r.paths.back().ends_with(".dat") ? Fault::Refuse : Fault::Pass;
       }},
       "写入日程文件失败（"},
  };
  const std::string tails[] = {
      "CH 没有重启。已改回原样：ClimateSystem.cfg。没有动过：Devices.cfg、SystemConfig.cfg、Locations.json。",
      "CH 没有重启。已改回原样：ClimateSystem.cfg、Devices.cfg、SystemConfig.cfg。没有动过：Locations.json。",
      "CH 没有重启。已改回原样：ClimateSystem.cfg、Devices.cfg、SystemConfig.cfg、Locations.json。",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    StandIn fresh_proc;
    StepClock fresh_clock;
    Console c(settings(), fresh_proc, fresh_clock);
    std::map<std::string, std::string> orig;
    for (const auto& f : FILES) orig[f] = fresh_proc.read(f);
    fresh_proc.rules = cases[i].rules;  // the session's link; the put-back's fresh link has none
    api_connect(c, json::parse(R"({"host":"h","user":"u","password":"p"})"));
    api_preview(c, as_page(c, json::parse(R"({"zones":3,"rooms":[{"id":52001,"count":1},{"id":52002,"count":2}]})")));
    std::string text;
    try {
      api_apply(c, as_page(c, json::parse("{}")));
      ADD_FAILURE() << "the apply went through";
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_EQ(text.find(cases[i].text), 0u) << text;
    EXPECT_NE(text.find(tails[i]), std::string::npos) << text;
    for (const auto& f : FILES) EXPECT_EQ(fresh_proc.read(f), orig[f]) << f;
    for (const auto& e : fs::recursive_directory_iterator(fresh_proc.root.path()))
      EXPECT_EQ(e.path().string().find(".wb"), std::string::npos) << e.path();
    EXPECT_TRUE(fresh_proc.commands.empty());
  }
}

// The platform registers its rooms anew between preview and apply: ids move,
// names stay. The pending request follows the names; a name that no longer
// matches one room is refused before anything is written.
TEST_F(ApplyTest, RoomsRegisteredAnewAreFollowedByName) {
  auto move_room = [&](int64_t from, int64_t to, const char* rename) {
    json::Value loc = json::parse(proc.read(controller::LOCATIONS));
    for (json::Value& l : loc.find("Locations")->as_array())
      if (l.find("RegistryId")->as_int() == from) {
        l.as_object().set("RegistryId", to);
        if (rename) l.as_object().set("Name", rename);
      }
    proc.write(controller::LOCATIONS, json::dump_json(loc));
  };
  connect_and_preview();  // 客厅 52001 one zone, 餐厅 52002 two
  move_room(52002, 62002, nullptr);
  json::Value r = call(api_apply, "{}");
  EXPECT_EQ(r.find("renumbered")->as_int(), 1);
  json::Value climate = json::parse(proc.read(controller::CLIMATE));
  int64_t in_new_room = 0;
  for (const auto& m : climate.find("loads")->as_object())
    if (const json::Value* room = m.value.find("assignedRoomID"); room && room->is_int() && room->as_int() == 62002)
      ++in_new_room;
  EXPECT_EQ(in_new_room, 2);
}

TEST_F(ApplyTest, ARoomThatNoLongerMatchesByNameIsRefused) {
  connect_and_preview();
  std::string loc = proc.read(controller::LOCATIONS);
  json::Value doc = json::parse(loc);
  for (json::Value& l : doc.find("Locations")->as_array())
    if (l.find("RegistryId")->as_int() == 52002) {
      l.as_object().set("RegistryId", 62002);
      l.as_object().set("Name", "餐厅二");
    }
  proc.write(controller::LOCATIONS, json::dump_json(doc));
  before[controller::LOCATIONS] = proc.read(controller::LOCATIONS);
  EXPECT_EQ(apply_error(), "预演之后这台 CH 把房间重排了，其中这些已经对不上：餐厅。可能是房间名改过、房间被删掉，或者和另一间"
                           "重名了 —— 请回到第 3 步重新「生成预演」再写入。");
  EXPECT_TRUE(all_as_before());
  EXPECT_FALSE(rebooted());
}

TEST_F(ApplyTest, AReconnectDuringTheRebootKeepsFollowingIt) {
  connect_and_preview();
  call(api_apply, "{}");
  call(api_connect, R"({"host":"10.0.0.9:22","user":"admin","password":"pw"})");
  EXPECT_TRUE(call(api_state, "{}").find("rebooting")->as_bool());
  json::Value s = call(api_status, "{}");
  EXPECT_EQ(s.find("expected")->as_int(), 3);
  // Another processor starts afresh.
  call(api_connect, R"({"host":"10.0.0.10","user":"admin","password":"pw"})");
  EXPECT_FALSE(call(api_state, "{}").find("rebooting")->as_bool());
}

TEST_F(ApplyTest, AReconnectAfterADisconnectDuringTheRebootKeepsFollowingIt) {
  connect_and_preview();
  call(api_apply, "{}");
  call(api_disconnect, "{}");
  call(api_connect, R"({"host":"10.0.0.9","user":"admin","password":"pw"})");
  EXPECT_TRUE(call(api_state, "{}").find("rebooting")->as_bool());
  EXPECT_EQ(call(api_status, "{}").find("expected")->as_int(), 3);
}

// After the reboot the processor may come back with another host key (a
// replaced or reset box): no wait mends that, so the status says it at once,
// with what to do, while a link that is merely not back yet is "booting".
TEST_F(ApplyTest, TheStatusSaysAChangedHostKeyAtOnce) {
  connect_and_preview();
  call(api_apply, "{}");
  proc.unreachable = true;
  EXPECT_EQ(call(api_status, "{}").find("stage")->as_string(), "booting");
  proc.unreachable = false;
  proc.changed_host_key = "处理器 10.0.0.9:22 的主机密钥和第一次连接时记下的不一样，已拒绝连接。";
  EXPECT_EQ(dispatch(console, "/api/status", as_page(console, json::Value::object())),
            R"({"ok": false, "error": "处理器 10.0.0.9:22 的主机密钥和第一次连接时记下的不一样，已拒绝连接。", "code": "refused"})");
}

TEST_F(ApplyTest, AnApplyOvertakenByADisconnectWritesNothingAndSaysSo) {
  connect_and_preview();
  auto sess = console.current_session();
  std::string answer;
  {
    // Another request holds the session while this apply comes in.
    std::unique_lock<std::recursive_mutex> held(sess->lock);
    std::thread apply([&] {
      try {
        call(api_apply, "{}");
        answer = "went through";
      } catch (const std::exception& e) {
        answer = e.what();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    console.drop_session();  // the operator disconnected meanwhile
    held.unlock();
    apply.join();
  }
  EXPECT_TRUE(answer == "连接已经断开，这次没有写入任何东西，请重新连接 CH 后再写入" ||
              answer == "还没有连接 CH，请先在上面填 IP 和口令")
      << answer;
  EXPECT_TRUE(all_as_before());
  EXPECT_FALSE(rebooted());
}

// One HTTP exchange on a connection of its own that stays open afterwards
// (keep-alive) until `fd` is closed by the caller.
std::string exchange(int port, const std::string& request, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  timeval patience{120, 0};  // a server that never answers fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string got;
  char buf[4096];
  while (true) {
    auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= head_end + 4 + len) return got;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(ApplyTest, ShutdownWaitsForAKeptAliveConnectionAndARunningApply) {
  auto port = find_port(25210, 20);
  ASSERT_TRUE(port);
  std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  clock.on_sleep = [&](size_t n) {
    if (n != 1) return;
    {
      std::lock_guard<std::mutex> g(m);
      waiting = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the read-back wait, for real
  };
  connect_and_preview();
  {
    ConsoleServer server(console, "page-key");
    ASSERT_TRUE(server.start(*port));
    int idle = -1, busy = -1;
    std::string health = exchange(*port, "GET /api/health HTTP/1.1\r\n" + host + "\r\n", idle);
    EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
    std::string applied;
    std::thread apply([&] {
      std::string body = json::dump_json(as_page(console, json::Value::object()));
      applied = exchange(*port,
                         "POST /api/apply HTTP/1.1\r\n" + host + "X-Klimora-Key: page-key\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body,
                         busy);
    });
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return waiting; });
    }
    // The apply holds a thread; the idle kept-alive connection none.
    EXPECT_EQ(server.handlers(), 1);
    EXPECT_EQ(server.waiting_heads(), 1u);
    // As the program ends: the session goes (after the apply), then the server.
    console.drop_session();
    EXPECT_TRUE(server.stop());
    EXPECT_EQ(server.handlers(), 0);
    apply.join();
    EXPECT_NE(applied.find("\"rebooted\": true"), std::string::npos) << applied;
    ::close(idle);
    ::close(busy);
  }
  EXPECT_TRUE(rebooted());
}

// One HTTP exchange on a connection that the server closes after its answer:
// the whole answer as it came.
std::string answer_until_closed(int port, const std::string& request) {
  int fd = -1;
  std::string got = exchange(port, request, fd);
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// The body of a chunked answer, and how many chunks carried it; "" when the
// chunks are malformed or the last one never came.
std::string dechunk(const std::string& body, size_t& chunks) {
  std::string out;
  chunks = 0;
  for (size_t at = 0;;) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return "";
    size_t len = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (len == 0) return out;
    if (eol + 2 + len + 2 > body.size()) return "";
    out.append(body, eol + 2, len);
    ++chunks;
    at = eol + 2 + len + 2;
  }
}

// The CSV download is written by the server in chunks as it is produced,
// and its bytes are the whole-text CSV of the sheet the page read; only the
// page that read it may have it.
TEST_F(ApplyTest, TheSheetsCsvIsStreamedInChunksAndIsTheWholeText) {
  connect_and_preview();
  call(api_apply, "{}");
  json::Value read = call(api_sheet, R"({"limit":1})");
  const std::string number = std::to_string(read.find("sheet")->as_int());
  const std::string token = console.current_session()->token;
  auto port = find_port(25300, 20);
  ASSERT_TRUE(port);
  ConsoleServer server(console, "page-key");
  ASSERT_TRUE(server.start(*port));
  auto post = [&](const std::string& body, const std::string& key = "page-key") {
    return answer_until_closed(*port, "POST /api/sheet_csv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                          "\r\nX-Klimora-Key: " + key +
                                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  std::string answer = post(R"({"session":")" + token + R"(","sheet":)" + number + "}");
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer;
  const std::string head = answer.substr(0, head_end + 2);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/csv; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"_________-10.0.0.9.22-"), std::string::npos) << head;
  EXPECT_NE(head.find("; filename*=UTF-8''%E4%BA%A4%E4%BB%98%E5%8D%95-10.0.0.9.22-"), std::string::npos) << head;
  size_t chunks = 0;
  const std::string csv = dechunk(answer.substr(head_end + 4), chunks);
  EXPECT_EQ(csv, native_build::sheet_csv(*console.current_session()->sheet().sheet));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 3 * 7);
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF区号,", 0), 0u);
  EXPECT_GE(chunks, 2u);  // the header row, then the zones

  // No sheet named, another page's token, no key: refused, nothing streamed.
  struct Refused {
    std::string body, key, status, text;
  } refused[] = {
      {R"({"session":")" + token + R"("})", "page-key", "200", "这份交付单已经被新读的一份换掉了，请重新导出"},
      {R"({"session":"not-this-page","sheet":)" + number + "}", "page-key", "200", page_replaced().text()},
      {R"({"session":")" + token + R"(","sheet":)" + number + "}", "other", "403", "拒绝：请求没有带本次启动的界面密钥"},
  };
  for (const auto& r : refused) {
    std::string a = post(r.body, r.key);
    EXPECT_EQ(a.rfind("HTTP/1.1 " + r.status, 0), 0u) << a;
    EXPECT_NE(a.find("Content-Type: application/json"), std::string::npos) << a;
    EXPECT_NE(a.find(R"({"ok": false, "error": ")" + r.text), std::string::npos) << a;
  }
  EXPECT_TRUE(server.stop());
}

TEST(Http, APostWithoutALengthHasNoBodyAndOtherMethodsAreNotImplemented) {
  StandIn proc;
  StepClock clock;
  Console console(ConsoleSettings{}, proc, clock);
  auto port = find_port(25240, 20);
  ASSERT_TRUE(port);
  ConsoleServer server(console, "page-key");
  ASSERT_TRUE(server.start(*port));
  std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
  int fd = -1;
  // Answered at once, not after waiting for the client to close.
  std::string r = exchange(*port, "POST /api/state HTTP/1.1\r\n" + host + "X-Klimora-Key: page-key\r\n\r\n", fd);
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  EXPECT_NE(r.find(R"({"connected": false, "ok": true})"), std::string::npos) << r;
  ::close(fd);
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"}) {
    std::string answer = exchange(*port, std::string(method) + " / HTTP/1.1\r\n" + host + "\r\n", fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 501", 0), 0u) << method << ": " << answer;
    ::close(fd);
  }
  EXPECT_TRUE(server.stop());
}

// A connection whose thread cannot be started is answered 503 and closed;
// the server goes on, and the next connection is served.
TEST(Http, AConnectionWithoutAThreadIsAnswered503AndTheServerGoesOn) {
  StandIn proc;
  StepClock clock;
  Console console(ConsoleSettings{}, proc, clock);
  auto port = find_port(25270, 20);
  ASSERT_TRUE(port);
  ConsoleServer server(console, "page-key");
  std::atomic<int> starts{0};
  server.set_thread_starter([&](std::function<void()> fn) {
    if (starts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(fn)).detach();
  });
  ASSERT_TRUE(server.start(*port));
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n";
  int fd = -1;
  std::string first = exchange(*port, health, fd);
  EXPECT_EQ(first.rfind("HTTP/1.1 503", 0), 0u) << first;
  ::close(fd);
  std::string second = exchange(*port, health, fd);
  EXPECT_EQ(second.rfind("HTTP/1.1 200", 0), 0u) << second;
  ::close(fd);
  EXPECT_TRUE(server.stop());
}

// A socket connected to 127.0.0.1:port, or -1.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// A crowd of clients that send their request heads a byte at a time and
// never finish them; one the server closes comes back at once, as a crowd
// that means harm would. It stops when it goes.
class SlowCrowd {
 public:
  SlowCrowd(int port, size_t size) : port_(port) {
    for (size_t i = 0; i < size; ++i) fds_.push_back(open_one());
    thread_ = std::thread([this] { drip(); });
  }
  ~SlowCrowd() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  size_t reopened() const { return reopened_.load(); }

 private:
  int open_one() {
    int fd = connect_to(port_);
    const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: ";
    if (fd >= 0) (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
  }
  void drip() {
    std::unique_lock<std::mutex> g(m_);
    while (!cv_.wait_for(g, std::chrono::milliseconds(500), [&] { return stop_; })) {
      for (int& fd : fds_) {
        if (fd >= 0 && ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
        if (fd >= 0) ::close(fd);
        fd = open_one();
        ++reopened_;
      }
    }
  }
  const int port_;
  std::vector<int> fds_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

// A crowd of slow heads holds no thread: while it waits, the page's health
// and its apply are served as they come, and a head that stops coming is
// dropped by the server, not waited for by a thread.
TEST_F(ApplyTest, ACrowdOfSlowHeadsHoldsNoThreadAndThePageIsStillServed) {
  constexpr size_t CROWD = 1100;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4 * CROWD) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * CROWD);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 3 * CROWD) GTEST_SKIP() << "too few descriptors for the crowd";
  connect_and_preview();
  auto port = find_port(25400, 20);
  ASSERT_TRUE(port);
  ConsoleServer server(console, "page-key");
  ASSERT_TRUE(server.start(*port));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
  {
    SlowCrowd crowd(*port, CROWD);
    // The crowd is in when nearly all of it waits at once (the ones the
    // server dropped after the head's time limit come back a moment later).
    constexpr size_t MOST = CROWD - CROWD / 10;
    for (int i = 0; i < 6000 && server.waiting_heads() < MOST; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(server.waiting_heads(), MOST);
    EXPECT_EQ(server.handlers(), 0);

    int fd = -1;
    std::string health = exchange(*port, "GET /api/health HTTP/1.1\r\n" + host + "\r\n", fd);
    EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
    ::close(fd);
    const std::string body = json::dump_json(as_page(console, json::Value::object()));
    std::string applied = exchange(*port,
                                   "POST /api/apply HTTP/1.1\r\n" + host + "X-Klimora-Key: page-key\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body,
                                   fd);
    EXPECT_NE(applied.find("\"rebooted\": true"), std::string::npos) << applied;
    ::close(fd);
    EXPECT_TRUE(rebooted());
  }
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace klimora::webui
