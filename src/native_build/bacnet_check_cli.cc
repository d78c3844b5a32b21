/*
 * Runs one BACnet zone check from the command line. It first refuses a malformed address. It then
 * prints the first line, naming the target, the zone count and where the instances came from, and
 * reads the zones with progress throttled on the error output. A check that fails is still
 * remembered for the processor, with no site. A finished one prints its table, is remembered, and
 * becomes the exit status.
 */
#include "native_build/bacnet_check_cli.h"

#include <chrono>

#include "bacnet/gateway_memory.h"
#include "common/fail.h"
#include "common/interrupt.h"

namespace klimora::native_build {

// Zones 1 through `zones`, each mapped to the same instance: 3 and 7 give {1:7, 2:7, 3:7}. A count
// of zero or less gives an empty plan.
bacnet::ZonePlan shared_plan(int64_t zones, uint32_t instance) {
  bacnet::ZonePlan plan;
  for (int64_t z = 1; z <= zones; ++z) plan[z] = instance;
  return plan;
}

namespace {

// InstanceSource::option leaves the switch and falls to the text after it.
common::Message source_text(InstanceSource source) {
  switch (source) {
    case InstanceSource::processor: return common::Message("bacnet.instances_from_processor");
    case InstanceSource::template_file: return common::Message("bacnet.instances_from_template");
    case InstanceSource::option: break;
  }
  return common::Message("bacnet.instances_from_option");
}

}  // namespace

int run_bacnet_check(const BacnetCheckRun& run, bacnet::Transport& transport, std::ostream& out, std::ostream& err) {
  // The refusal is checked before anything is printed, so a malformed address leaves `out` empty
  // and returns 1.
  if (auto refusal = bacnet::address_refusal(run.address)) {
    err << refusal->text() << "\n";
    return 1;
  }
  const int64_t total = static_cast<int64_t>(run.plan.size());
  const common::Message source = source_text(run.source);
  out << (run.address.empty()
              ? common::Message("bacnet.check_starts_broadcast", {{"zones", total}, {"source", source}})
              : common::Message("bacnet.check_starts_at", {{"address", run.address}, {"zones", total}, {"source", source}}))
             .text()
      << "\n"
      << std::flush;
  // Progress on the error output, at most once a second, and the last.
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // `told` is the last count reported. Starting at -1 lets a first report of 0 through, and
  // `last`, set a second back, keeps that first report from being throttled.
  int64_t told = -1;
  auto progress = [&](int64_t read, int64_t all) {
    const auto now = std::chrono::steady_clock::now();
    // A repeat of the count already told is dropped. A partial count is shown only if a second has
    // passed since the last report. The final count (read == all) is never held back by the clock.
    if (read == told || (read < all && now - last < std::chrono::seconds(1))) return;
    last = now;
    told = read;
    err << common::Message("bacnet.check_progress", {{"read", read}, {"zones", all}}).text() << "\n" << std::flush;
  };
  bacnet::SiteCheck site;
  try {
    site = bacnet::check_zones(transport, run.address, run.plan, run.options, progress);
  } catch (const common::Fail& f) {
    err << f.message().text() << "\n";
    // A failed check is still remembered, with no site. Any error while remembering is swallowed,
    // so the failure's own message stays the only one and the status stays 1.
    if (run.processor) {
      try {
        bacnet::remember_gateway(run.memory, *run.processor, run.address, nullptr, run.time);
      } catch (const std::exception&) {
      }
    }
    return 1;
  }
  // The table is printed before remembering, so a failure to write the memory only adds a line on
  // `err` and does not change the status.
  out << bacnet::table_text(site);
  if (run.processor) {
    try {
      bacnet::remember_gateway(run.memory, *run.processor, run.address, &site, run.time);
    } catch (const std::exception& e) {
      err << common::Message("bacnet.check_not_remembered", {{"error", std::string(e.what())}}).text() << "\n";
    }
  }
  // A stopped check takes precedence over what it found. After that, missing or mistyped objects
  // (3) rank above unreadable ones (4).
  if (site.stopped) return common::INTERRUPTED_STATUS;
  if (bacnet::problems(site)) return 3;
  return bacnet::unknown(site) ? 4 : 0;
}

}  // namespace klimora::native_build
