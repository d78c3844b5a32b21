// klimora: the console. Serves the operator's page and its API on 127.0.0.1,
// shows the page in a window of its own (or the browser), and shuts down in
// order: the session's link closed, the server stopped.
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>
#include <iostream>
#include <thread>

#include "common/app_dir.h"
#include "common/cli.h"
#include "common/message.h"
#include "common/console.h"
#include "common/interrupt.h"
#include "common/run_log.h"
#include "common/stop_signals.h"
#include "controller/known_hosts.h"
#include "webui/console.h"
#include "webui/secret.h"
#include "webui/server.h"
#include "webui/session.h"
#include "webui/start_up.h"
#include "webui/write_hold.h"
#include "window/window.h"

using namespace klimora;

namespace {

using common::Message;
using common::tr;

// The run log's file name, as the operator finds it in the program folder.
constexpr const char* RUN_LOG_FILE = "运行日志.txt";  // catalogue-exempt: a file name
// What a crash says, rendered once the language is chosen: nothing is
// built while the program goes down.
std::string g_crash_text;

std::atomic<bool> g_interrupted{false};
std::atomic<webui::WriteHold*> g_writes{nullptr};

// A stop is only marked here; a transaction under way runs to its end (where
// the handler runs on a thread of its own, the handler waits for it).
void on_stop() {
  g_interrupted = true;
  if (webui::WriteHold* w = g_writes.load()) w->stop_requested(common::stop_handler_may_wait());
}

// Writes a line to standard output when there is one; never fails.
void say(const std::string& text) {
  common::write_stdout(text + "\n");
}

void on_terminate() {
  std::string type = "Error", text = "uncaught failure";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      type = common::type_name_of(e);
      text = e.what();
    } catch (...) {
    }
  }
  common::log_internal_error(type, text);
  common::write_stderr(g_crash_text);
  std::_Exit(1);
}

void hold() {
  while (!g_interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace

int main(int argc, char** argv) {
  common::utf8_console();
  common::choose_program_lang(argc, argv);
  g_crash_text = tr(Message("webui.crashed", {{"log", RUN_LOG_FILE}}));
  ssh_set_log_level(SSH_LOG_NOLOG);
  std::set_terminate(on_terminate);

  CLI::App app{webui::APP_NAME};
  int port = 8765;
  bool browser = false, no_browser = false;
  app.add_option("--port", port, tr(Message("webui.port_option")));
  app.add_flag("--browser", browser, tr(Message("webui.browser_option")));
  app.add_flag("--no-browser", no_browser, tr(Message("webui.no_browser_option")));
  common::add_lang_option(app);
  // Settings for tests and support, not shown in the help.
  common::HiddenSettings hidden;
  std::vector<double> readback_waits;
  std::optional<double> stale_after;
  common::add_hidden_settings(app, hidden);
  app.add_option("--readback-waits", readback_waits)->group("")->expected(2)->delimiter(',')->check(CLI::NonNegativeNumber);
  app.add_option("--stale-after", stale_after)->group("")->check(CLI::NonNegativeNumber);
  if (int rc = common::parse_command_line(app, argc, argv); rc >= 0) return rc;

  webui::ConsoleSettings settings;
  settings.dirs = common::program_dirs(hidden.app_dir, hidden.resource_dir);
  common::set_run_log_dir(settings.dirs.app);
  settings.known_hosts = controller::known_hosts_path(hidden.known_hosts, settings.dirs.app);
  if (readback_waits.size() == 2) {
    settings.readback_first_s = readback_waits[0];
    settings.readback_second_s = readback_waits[1];
  }
  if (stale_after) settings.stale_after_s = *stale_after;
  controller::SshLinkFactory links(settings.known_hosts);
  webui::Console console(settings, links, controller::system_clock());

  auto found = webui::find_port(port);
  if (!found) {
    common::write_stderr(tr(Message("webui.ports_taken")));
    return 1;
  }
  // The page's key for this launch: the page learns it from its address's
  // fragment (never sent to the server in a request line, never logged) and
  // sends it with every call; a program that did not get the address cannot.
  const std::string page_key = webui::random_secret(32);
  std::string url = "http://127.0.0.1:" + std::to_string(*found) + "/#k=" + page_key;

  g_writes = &console.writes;
  common::on_stop_request(on_stop);

  webui::ConsoleServer server(console, page_key);
  // The server's threads start with the stop signals held and keep them so:
  // only this thread takes a stop, and none cuts a system call of a
  // transaction short.
  common::hold_interrupts();
  const bool started = server.start(*found);
  if (common::release_interrupts()) on_stop();
  if (!started) {
    common::write_stderr(tr(Message("webui.ports_taken")));
    return 1;
  }
  std::string icon = common::shipped_path(settings.dirs.resources, "app.ico");

  say("");
  say(std::string("  ") + webui::APP_NAME + "  v" + webui::VERSION);
  say("  ----------------------------------------------");
  say(tr(Message("webui.page_address", {{"url", url}})));
  say(tr(Message("webui.close_to_stop")));
  say(tr(Message("webui.send_log", {{"log", RUN_LOG_FILE}})));
  say("");
  for (const std::string& line : webui::start_up_problems(settings.dirs)) say(line);

  if (no_browser) {
    hold();
  } else if (browser) {
    if (!webui::open_in_browser(url)) say(tr(webui::no_browser_text()));
    hold();
  } else if (!webui::run_window(url, icon)) {
    if (webui::open_in_browser(url)) {
      say(tr(Message("webui.browser_instead")));
      say(tr(webui::browser_tab_text()));
    } else {
      say(tr(webui::no_browser_text()));
    }
    hold();
  }
  if (g_interrupted) {
    // A write under way finishes (or puts everything back) first; the
    // operator then learns where the processor stands.
    const std::vector<std::string> held = console.writes.finish();
    for (const std::string& state : held) say("  " + state);
    say(tr(Message("webui.stopped")));
    if (!held.empty()) {
      std::fflush(nullptr);
      std::_Exit(common::INTERRUPTED_STATUS);
    }
  }

  try {
    console.drop_session();
  } catch (...) {
  }
  if (!server.stop()) {
    // A handler is still at work after the wait: end the process without
    // tearing down what it uses.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
