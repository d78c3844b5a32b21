// A stand-in processor for the console's tests: the sample processor's
// files in a temporary directory behind a local sftp-server (which can refuse
// or cut chosen requests), a scripted text console, and a clock that never
// really sleeps. Test-only.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controller/fault_stream.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "controller/test_support.h"
#include "webui/console.h"
#include "webui/session.h"

namespace klimora::webui::testing {

namespace fs = std::filesystem;
namespace t = controller::testing;

inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The console commands of the stand-in processor.
class ScriptedConsole : public controller::Transport {
 public:
  ScriptedConsole(std::vector<std::string>& commands, std::string fingerprint)
      : commands_(commands), fingerprint_(std::move(fingerprint)) {}
  std::string fingerprint() const override { return fingerprint_; }
  std::unique_ptr<controller::ExecChannel> open_exec() override {
    struct Channel : controller::ExecChannel {
      std::vector<std::string>& log;
      std::string answer;
      explicit Channel(std::vector<std::string>& l) : log(l) {}
      void set_read_timeout(int) override {}
      void exec(std::string_view command) override {
        log.emplace_back(command);
        answer = command == "REBOOT" ? "Rebooting system. Please wait...\r\n"
                                     : "The system has been running for 0 days, 00:02:00.00\r\n";
      }
      std::string read(size_t) override { return std::exchange(answer, ""); }
      void close() noexcept override {}
    };
    return std::make_unique<Channel>(commands_);
  }
  void close() noexcept override { open_ = false; }
  bool is_open() const noexcept override { return open_; }

 private:
  std::vector<std::string>& commands_;
  std::string fingerprint_;
  bool open_ = true;
};

// The processor: the sample's files under a temporary root.
class StandIn : public LinkOpener {
 public:
  StandIn() {
    fs::copy(env_or("KLIMORA_SOURCE_DIR", ".") + std::string("/sim/samples/home"), root.path(),
             fs::copy_options::recursive);
  }
  std::unique_ptr<controller::Transport> open_transport(const std::string&, const std::string&, const std::string&,
                                                        std::optional<int>) override {
    std::lock_guard<std::mutex> g(m);
    if (unreachable) throw controller::LinkError(controller::LinkErrorKind::Other, "unreachable");
    return std::make_unique<ScriptedConsole>(commands, fingerprint);
  }
  std::unique_ptr<controller::SftpClient> open_files(controller::Transport&) override {
    std::lock_guard<std::mutex> g(m);
    size_t n = opened++;
    return t::faulty_sftp(n < rules.size() ? rules[n] : nullptr, server_args, root.str());
  }
  std::string path(const std::string& remote) const { return root.str() + remote; }
  std::string read(const std::string& remote) const { return t::slurp(path(remote)); }
  void write(const std::string& remote, const std::string& bytes) const { t::spit(path(remote), bytes); }

  t::TempDir root;
  std::mutex m;
  std::vector<t::FaultRule> rules;  // for the file channels in the order they open
  std::vector<std::string> server_args;
  std::vector<std::string> commands;
  size_t opened = 0;
  bool unreachable = false;
  std::string fingerprint = "SHA256:stand-in-key";
};

class StepClock : public controller::Clock {
 public:
  double now() override { return t_; }
  void sleep(double s) override {
    slept.push_back(s);
    t_ += s;
    if (on_sleep) on_sleep(slept.size());
  }
  double epoch() override { return 1.8e9 + t_; }
  std::vector<double> slept;
  std::function<void(size_t)> on_sleep;

 private:
  double t_ = 0;
};

inline const std::vector<std::string> FILES = {controller::CFG, controller::DEV, controller::SYS, controller::LOC};

// A request as the page that connected the console's current session sends
// it: with that session's token, unless the body names one itself.
inline json::Value as_page(const Console& console, json::Value body) {
  auto sess = console.current_session();
  if (sess && body.is_object() && !body.find("session")) body.as_object().set("session", sess->token);
  return body;
}

}  // namespace klimora::webui::testing
