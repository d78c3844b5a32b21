#include "native_build/bacnet_check_cli.h"

#include <chrono>

#include "bacnet/gateway_memory.h"
#include "common/fail.h"
#include "common/interrupt.h"

namespace klimora::native_build {

bacnet::ZonePlan shared_plan(int64_t zones, uint32_t instance) {
  bacnet::ZonePlan plan;
  for (int64_t z = 1; z <= zones; ++z) plan[z] = instance;
  return plan;
}

int run_bacnet_check(const BacnetCheckRun& run, bacnet::Transport& transport, std::ostream& out, std::ostream& err) {
  if (auto refusal = bacnet::address_refusal(run.address)) {
    err << *refusal << "\n";
    return 1;
  }
  const int64_t total = static_cast<int64_t>(run.plan.size());
  out << "检查 BACnet " << (run.address.empty() ? "（本网段广播寻找）" : "网关 " + run.address) << "：" << total
      << " 个区，每区 7 个对象，设备实例取自" << run.plan_source << "…\n"
      << std::flush;
  // Progress on the error output, at most once a second, and the last.
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  int64_t told = -1;
  auto progress = [&](int64_t read, int64_t all) {
    const auto now = std::chrono::steady_clock::now();
    if (read == told || (read < all && now - last < std::chrono::seconds(1))) return;
    last = now;
    told = read;
    err << "已读 " << read << " / " << all << " 区\n" << std::flush;
  };
  bacnet::SiteCheck site;
  try {
    site = bacnet::check_zones(transport, run.address, run.plan, run.options, progress);
  } catch (const common::Fail& f) {
    err << f.what() << "\n";
    if (run.processor) {
      try {
        bacnet::remember_gateway(run.memory, *run.processor, run.address, nullptr, run.time);
      } catch (const std::exception&) {
      }
    }
    return 1;
  }
  out << bacnet::table_text(site);
  if (run.processor) {
    try {
      bacnet::remember_gateway(run.memory, *run.processor, run.address, &site, run.time);
    } catch (const std::exception& e) {
      err << "检查结果没能记下（" << e.what() << "）\n";
    }
  }
  if (site.stopped) return common::INTERRUPTED_STATUS;
  if (bacnet::problems(site)) return 3;
  return bacnet::unknown(site) ? 4 : 0;
}

}  // namespace klimora::native_build
