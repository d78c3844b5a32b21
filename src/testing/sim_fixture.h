// Test-only: runs the processor simulator (sim/simulator.py) as a child
// process on a free loopback port for the SSH-level tests.
//
// The password reaches the child through its environment, never its command
// line; the child is always stopped and reaped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace klimora::controller::testing {

inline constexpr const char* SIM_USER = "installer";
inline constexpr const char* SIM_PASSWORD = "Sim-Pass-7781";

class Simulator {
 public:
  // Extra simulator options, e.g. {"--legacy"}; the sample "home" is installed.
  explicit Simulator(std::vector<std::string> extra = {}, bool sample = true);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The processor's "/" on this machine.
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path local(const std::string& processor_path) const;
  // Switches faults while running (ROOT/.sim/faults.json).
  void set_faults(const std::string& json);
  std::string events() const;
  // Waits until events() holds `what`; false after `seconds`.
  bool wait_for_event(const std::string& what, double seconds) const;

 private:
  TempDir root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace klimora::controller::testing
