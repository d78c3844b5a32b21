#include "webui/bacnet_api.h"

#include "bacnet/gateway_memory.h"
#include "bacnet/udp_transport.h"
#include "bacnet/zone_check.h"
#include "common/fail.h"
#include "common/local_time.h"
#include "controller/host_port.h"
#include "controller/zone_count.h"
#include "native_build/handover_sheet.h"
#include "webui/generate.h"
#include "webui/session.h"

namespace klimora::webui {

namespace {

// The device instance the plan binds: the template's.
std::optional<uint32_t> plan_instance(const Console& c) {
  try {
    native_build::NativeTemplate tpl = load_template(c.settings.dirs);
    std::optional<int64_t> id = tpl.object_instance.get_int();
    if (!id) {
      const json::Value* spec = tpl.device.find("DeviceSpec");
      if (spec && spec->find("ObjectId")) id = spec->find("ObjectId")->get_int();
    }
    if (id && *id >= 0 && *id < bacnet::MAX_INSTANCE) return static_cast<uint32_t>(*id);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

json::Value recalled(const std::optional<bacnet::Remembered>& r) {
  json::Value out = json::Value::object();
  out["address"] = r ? r->address : std::string();
  out["time"] = r ? r->time : std::string();
  out["summary"] = r ? r->summary : std::string();
  out["missing"] = r ? static_cast<int64_t>(r->checked.size() - r->confirmed.size()) : int64_t{0};
  return out;
}

}  // namespace

std::filesystem::path gateways_file(const Console& c) {
  return c.settings.known_hosts.parent_path() / bacnet::GATEWAYS_FILE;
}

json::Value api_bacnet(Console& c, const json::Value& req) {
  auto sess = c.need_session(req);
  const std::string processor = controller::processor_address(sess->host);
  const std::filesystem::path memory = gateways_file(c);
  const json::Value* recall = req.find("recall");
  if (recall && recall->is_bool() && recall->as_bool()) return recalled(bacnet::recall_gateway(memory, processor));

  const json::Value* a = req.find("address");
  if (a && !a->is_string() && !a->is_null()) throw common::Fail("网关地址应是文字，如 192.168.1.50 或 192.168.1.50:47808");
  const std::string address = a && a->is_string() ? std::string(a->as_string()) : std::string();
  const json::Value* z = req.find("zones");
  const std::optional<int64_t> zones = z ? z->get_int() : std::nullopt;
  if (!zones || *zones < 1 || *zones > controller::MAX_ZONES) throw common::Fail("区数应是 1 到 " + std::to_string(controller::MAX_ZONES) + " 的整数");

  if (auto refusal = bacnet::address_refusal(address)) throw common::Fail(*refusal);
  const std::optional<bacnet::Endpoint> peer = bacnet::parse_endpoint(address);
  std::unique_ptr<bacnet::Transport> transport;
  try {
    transport = bacnet::open_udp_transport(peer);
  } catch (const std::exception& e) {
    throw common::Fail(std::string("打不开 UDP 端口，无法检查 BACnet：") + e.what());
  }
  // The address is remembered as typed even when nothing answers, so the
  // next visit finds it filled in.
  bacnet::SiteCheck site;
  try {
    site = bacnet::check_site(*transport, address, address.empty() ? plan_instance(c) : std::nullopt, *zones);
  } catch (const common::Fail&) {
    try {
      bacnet::remember_gateway(memory, processor, address, nullptr, "");
    } catch (const std::exception&) {
    }
    throw;
  }
  const std::string time = native_build::sheet_time_text(c.clock.epoch());
  bacnet::remember_gateway(memory, processor, address, &site, time);
  json::Value out = bacnet::site_json(site);
  out.as_object().set("time", time);
  return out;
}

}  // namespace klimora::webui
