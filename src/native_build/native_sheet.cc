// klimora-native --sheet: the hand-over sheet of the processor as it is,
// written to a local CSV file. One link reads two documents; nothing is
// backed up and nothing is written to the processor.
#include <filesystem>
#include <fstream>

#include "bacnet/gateway_memory.h"
#include "common/files.h"
#include "common/message.h"
#include "controller/config_set.h"
#include "controller/host_port.h"
#include "controller/journal.h"
#include "controller/paths.h"
#include "json/json.h"
#include "native_build/handover_sheet.h"
#include "native_build/native_cli.h"

namespace klimora::native_build {

std::string time_of_stamp(const std::string& stamp) {
  if (stamp.size() != 15 || stamp[8] != '-') return stamp;
  return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " + stamp.substr(9, 2) + ":" +
         stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
}

// What the last BACnet check of the processor's gateway found, for the
// sheet's column; nullopt when no check ran.
static std::optional<GatewayConfirmation> gateway_confirmation(const std::filesystem::path& memory, const std::string& processor) {
  auto r = bacnet::recall_gateway(memory, processor);
  if (!r || r->time.empty()) return std::nullopt;
  return GatewayConfirmation{r->time, r->checked, r->confirmed, r->confirmed_on};
}

int run_sheet(const NativeOptions& opts, controller::Processor& host, const NativeRunEnv& env) {
  if (opts.apply || opts.dry_run) {
    env.err << common::tr(common::Message("native.sheet_reads_only")) << "\n";
    return 1;
  }
  json::Value climate, locations;
  std::string processor;
  if (opts.from) {
    // The sheet of a copy: printed at the office for the contractor.
    controller::ConfigSet set = controller::read_config_folder(common::path_from_utf8(*opts.from), controller::SHEET_DECODING);
    if (auto problems = controller::document_problems(set.raw, set.docs, false); !problems.empty()) {
      for (const auto& p : problems) env.out << "!! " << p << "\n";
      env.err << common::tr(common::Message("native.sheet_backup_unusable")) << "\n";
      return 1;
    }
    climate = set.docs.climate;
    locations = set.docs.locations;
    processor = set.origin.processor;
  } else {
    host.open();
    try {
      controller::settle_for_command_line(host.files(), env.out, false, env.app_dir, opts.host, opts.journal);
      auto read = [&](std::string_view path) { return json::parse_bytes(host.read_file(path), controller::SHEET_DECODING); };
      climate = read(controller::CLIMATE);
      locations = read(controller::LOCATIONS);
    } catch (...) {
      host.close();
      throw;
    }
    host.close();
    processor = controller::processor_address(opts.host);
  }

  HandoverSheet sheet = handover_sheet(climate, locations, processor, time_of_stamp(env.stamp));
  sheet.gateway = gateway_confirmation(bacnet::gateways_file(common::path_from_utf8(env.app_dir)), sheet.processor);
  const std::filesystem::path file = common::path_from_utf8(*opts.sheet);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // Written as it is produced: a large sheet is never held whole as text.
  write_sheet_csv(sheet, [&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return static_cast<bool>(out);
  });
  out.close();
  if (!out) {
    env.err << common::tr(common::Message("native.cannot_write", {{"path", common::utf8_of(file)}})) << "\n";
    return 1;
  }
  env.out << common::tr(common::Message(
                 "native.sheet_written",
                 {{"path", common::utf8_of(file)}, {"zones", sheet.zones.size()}, {"objects", sheet.zones.size() * 7}}))
          << "\n";
  return 0;
}

}  // namespace klimora::native_build
