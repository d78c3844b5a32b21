// klimora-native --bacnet-check ADDRESS: asks the HVAC gateway over
// BACnet/IP whether each of zones 1..N has its seven objects with the types
// the binding expects, and prints the table and its summary line. Reads only,
// from the gateway only: no link to the processor, nothing written anywhere
// but the remembered check in the program directory (when --host names the
// processor it belongs to).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "bacnet/client.h"

namespace klimora::native_build {

struct BacnetCheckRun {
  std::string address;                   // IP or IP:port of the gateway
  int64_t zones = 16;
  std::optional<std::string> processor;  // host:port, to remember the check under
  std::filesystem::path memory;          // the remembered gateways' file
  std::string time;                      // local time, "%Y-%m-%d %H:%M:%S"
  bacnet::ClientOptions options;
};

// 0: every object is there; 3: some are missing or of another type; 1: the
// address is malformed or the gateway does not answer (message on `err`).
int run_bacnet_check(const BacnetCheckRun& run, bacnet::Transport& transport, std::ostream& out, std::ostream& err);

}  // namespace klimora::native_build
