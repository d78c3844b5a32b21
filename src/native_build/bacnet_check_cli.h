// klimora-native --bacnet-check ADDRESS: asks the BACnet device(s) that the
// processor's thermostat bindings name (their device instances) over
// BACnet/IP whether each zone has its seven objects with the types the
// binding expects, and prints the table and its summary line, with progress
// on the error output while it reads. Reads only: from the gateway, and
// from the processor (when --host names it) only its climate document for
// the instances; nothing written anywhere but the remembered check in the
// program directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "bacnet/client.h"
#include "bacnet/zone_check.h"

namespace klimora::native_build {

// Where the device instances of a check come from, named in its first line.
enum class InstanceSource { option, processor, template_file };

struct BacnetCheckRun {
  std::string address;                   // IP or IP:port of the gateway; empty: a broadcast for the plan's instances
  bacnet::ZonePlan plan;                 // zone -> the device instance its binding names
  InstanceSource source = InstanceSource::option;  // where the instances come from, for the first line
  std::optional<std::string> processor;  // host:port, to remember the check under
  std::filesystem::path memory;          // the remembered gateways' file
  std::string time;                      // local time, "%Y-%m-%d %H:%M:%S"
  bacnet::ClientOptions options;
};

// Zones 1..zones, all on `instance`.
bacnet::ZonePlan shared_plan(int64_t zones, uint32_t instance);

// 0: every object is there; 3: some are missing or of another type; 4: none
// is known missing but some could not be read (or the check was stopped,
// 130); 1: the address is malformed or no device of the plan answers
// (message on `err`). Everything is said in the program's language.
int run_bacnet_check(const BacnetCheckRun& run, bacnet::Transport& transport, std::ostream& out, std::ostream& err);

}  // namespace klimora::native_build
