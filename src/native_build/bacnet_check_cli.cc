#include "native_build/bacnet_check_cli.h"

#include "bacnet/gateway_memory.h"
#include "bacnet/zone_check.h"
#include "common/fail.h"

namespace klimora::native_build {

int run_bacnet_check(const BacnetCheckRun& run, bacnet::Transport& transport, std::ostream& out, std::ostream& err) {
  if (auto refusal = bacnet::address_refusal(run.address)) {
    err << *refusal << "\n";
    return 1;
  }
  out << "检查 BACnet 网关 " << run.address << "：第 1–" << run.zones << " 区，每区 7 个对象…\n" << std::flush;
  bacnet::SiteCheck site;
  try {
    site = bacnet::check_site(transport, run.address, std::nullopt, run.zones, run.options);
  } catch (const common::Fail& f) {
    err << f.what() << "\n";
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
  return bacnet::problems(site) == 0 ? 0 : 3;
}

}  // namespace klimora::native_build
