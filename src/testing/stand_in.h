// The stand-in processor shared by every test that reaches a processor: its
// files in a temporary directory behind a local sftp-server seen through the
// fault relay (which can refuse or cut chosen requests), a scripted text
// console, and a clock that never really sleeps. It is a LinkFactory, so a
// test hands it to a Processor or a console exactly as a program hands over
// the SSH factory. Test-only; never linked into a program.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controller/link_error.h"
#include "controller/paths.h"
#include "controller/processor.h"
#include "testing/fault_stream.h"
#include "testing/test_support.h"

namespace klimora::controller::testing {

inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The console commands of the stand-in processor; `live` counts the
// connections not yet closed.
class ScriptedConsole : public Transport {
 public:
  ScriptedConsole(std::vector<std::string>& commands, std::string fingerprint, std::shared_ptr<int> live)
      : commands_(commands), fingerprint_(std::move(fingerprint)), live_(std::move(live)) {
    ++*live_;
  }
  ~ScriptedConsole() override { close(); }
  std::string fingerprint() const override { return fingerprint_; }
  std::unique_ptr<ExecChannel> open_exec() override {
    struct Channel : ExecChannel {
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
  void close() noexcept override {
    if (open_) --*live_;
    open_ = false;
  }
  bool is_open() const noexcept override { return open_; }

 private:
  std::vector<std::string>& commands_;
  std::string fingerprint_;
  std::shared_ptr<int> live_;
  bool open_ = true;
};

// The processor: its files under a temporary root; with `sample` the
// simulator's sample home is copied there first.
class StandIn : public LinkFactory {
 public:
  explicit StandIn(bool sample = true) {
    if (sample)
      std::filesystem::copy(env_or("KLIMORA_SOURCE_DIR", ".") + std::string("/sim/samples/home"), root.path(),
                            std::filesystem::copy_options::recursive);
  }
  std::unique_ptr<Transport> open_transport(const std::string& host, const std::string& user,
                                            const std::string& password, std::optional<int>) override {
    std::lock_guard<std::mutex> g(m);
    if (unreachable) throw LinkError(LinkErrorKind::Other, "unreachable");
    if (!changed_host_key.empty()) throw LinkError(LinkErrorKind::HostKeyChanged, changed_host_key);
    if (!password_expected.empty() && password != password_expected)
      throw LinkError(LinkErrorKind::Auth, "the processor rejected the login");
    logins.push_back(host + " " + user);
    return std::make_unique<ScriptedConsole>(commands, fingerprint, live);
  }
  std::unique_ptr<SftpClient> open_files(Transport&) override {
    std::lock_guard<std::mutex> g(m);
    size_t n = opened++;
    return faulty_sftp(n < rules.size() ? rules[n] : nullptr, server_args, root.str());
  }
  std::string path(const std::string& remote) const { return root.str() + remote; }
  std::string read(const std::string& remote) const { return slurp(path(remote)); }
  bool has(const std::string& remote) const { return std::filesystem::exists(path(remote)); }
  void write(const std::string& remote, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(path(remote)).parent_path());
    spit(path(remote), bytes);
  }
  // Connections open now.
  int links_open() const { return *live; }

  // Puts these files (path -> bytes) on the processor and keeps them in
  // `original`, the processor as it was before the run under test.
  void set_files(const std::map<std::string, std::string>& f) {
    for (const auto& [p, bytes] : f) write(p, bytes);
    original = f;
  }
  // The files set_files put there, as they are now.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> f;
    for (const auto& [p, bytes] : original) f[p] = read(p);
    return f;
  }
  // Those of `paths` whose bytes are no longer what set_files put there, in
  // the order given.
  std::vector<std::string> changed(const std::vector<std::string>& paths) const {
    std::vector<std::string> out;
    for (const auto& p : paths)
      if (read(p) != original.at(p)) out.push_back(p);
    return out;
  }
  // The schedule files on the processor, by name, with their bytes.
  std::map<std::string, std::string> schedules() const {
    std::map<std::string, std::string> out;
    const std::filesystem::path d = path(SCHEDULE_DIR);
    if (std::filesystem::exists(d))
      for (const auto& e : std::filesystem::directory_iterator(d)) out[e.path().filename().string()] = slurp(e.path());
    return out;
  }

  TempDir root;
  std::map<std::string, std::string> original;
  std::mutex m;
  std::vector<FaultRule> rules;  // for the file channels in the order they open
  std::vector<std::string> server_args;
  std::vector<std::string> commands;
  std::vector<std::string> logins;  // "host user" of each login
  std::string password_expected;    // when set, any other password is refused as a wrong login
  size_t opened = 0;
  bool unreachable = false;
  // Set: every login meets a host key other than the one recorded, with this text.
  std::string changed_host_key;
  std::string fingerprint = "SHA256:stand-in-key";
  std::shared_ptr<int> live = std::make_shared<int>(0);
};

// A clock whose sleeps only move its own time on.
class StepClock : public Clock {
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

}  // namespace klimora::controller::testing
