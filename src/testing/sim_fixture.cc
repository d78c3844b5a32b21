/*
 * Starts the Python processor simulator as a child on a loopback port the system picks, and learns
 * the port from the first line the child prints. The destructor stops it with SIGTERM and, after
 * about three seconds, SIGKILL. The test and the simulator share state through files under the
 * temporary root: faults are written to .sim/faults.json and events are read from .sim/events.log.
 */
#include "testing/sim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace klimora::controller::testing {
namespace {

std::string source_dir() {
  // An empty variable counts as unset.
  if (const char* s = std::getenv("KLIMORA_SOURCE_DIR"); s && *s) return s;
#ifdef KLIMORA_SOURCE_DIR_DEFAULT
  return KLIMORA_SOURCE_DIR_DEFAULT;
#else
  return ".";
#endif
}

}  // namespace

Simulator::Simulator(std::vector<std::string> extra, bool sample) {
  // Port 0 asks for any free port; the password is named by its environment variable instead of
  // being given as an argument.
  std::vector<std::string> words = {"/usr/bin/python3", source_dir() + "/sim/simulator.py",
                                    "--root",           root_.str(),
                                    "--listen",         "127.0.0.1:0",
                                    "--user",           SIM_USER,
                                    "--password-env",   "KLIMORA_SIM_PASSWORD"};
  if (sample) {
    words.push_back("--sample");
    words.push_back("home");
  }
  words.insert(words.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_words;
  for (char** e = environ; *e; ++e) {
    // Drops any inherited value, so the child sees exactly one: the fixture's.
    if (std::strncmp(*e, "KLIMORA_SIM_PASSWORD=", 21) != 0) env_words.emplace_back(*e);
  }
  env_words.push_back(std::string("KLIMORA_SIM_PASSWORD=") + SIM_PASSWORD);
  std::vector<char*> envp;
  for (auto& e : env_words) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps the read end out of the child; only the dup2 copy becomes its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the simulator");
  }
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string marker = "simulator listening on ";
  // Reads until the first newline or the 60-second deadline; end of file or a failed poll also
  // stops the loop.
  while (seen.find('\n') == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  size_t at = seen.find(marker);
  if (at == std::string::npos) {
    // With no port found, the child is killed and reaped before the throw, so no process is left
    // running.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the simulator did not start: " + seen);
  }
  std::string rest = seen.substr(at + marker.size());
  size_t colon = rest.find(':');
  port_ = std::atoi(rest.c_str() + colon + 1);
}

Simulator::~Simulator() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::filesystem::path Simulator::local(const std::string& processor_path) const {
  // relative_path drops the leading "/", so "/user/Data/x" maps to root/user/Data/x.
  return root() / std::filesystem::path(processor_path).relative_path();
}

void Simulator::set_faults(const std::string& json) {
  auto tmp = root() / ".sim/faults.json.tmp";
  // Written beside the target and then renamed, so the simulator never reads a half-written file.
  spit(tmp, json);
  std::filesystem::rename(tmp, root() / ".sim/faults.json");
}

std::string Simulator::events() const {
  try {
    // A missing or unreadable log reads as no events yet.
    return slurp(root() / ".sim/events.log");
  } catch (const std::exception&) {
    return {};
  }
}

bool Simulator::wait_for_event(const std::string& what, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (events().find(what) != std::string::npos) return true;
    // Rereads the whole log every 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace klimora::controller::testing
