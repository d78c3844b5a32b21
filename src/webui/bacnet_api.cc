/*
 * Serves the BACnet gateway check through one entry point that either answers what is remembered,
 * reports or stops a running check, or starts a new one. Progress, the stop flag and the running
 * flag live in the console's shared BacnetRun and are read and written under its lock. A new check
 * validates the address and zone count, builds a zone-to-instance plan, claims the run, opens a
 * UDP transport and reads the zones, updating the progress counters as it goes. The address, and
 * the result when the check succeeds, are then remembered per processor address in the gateways
 * file.
 */
#include "webui/bacnet_api.h"

#include <algorithm>

#include "bacnet/gateway_memory.h"
#include "bacnet/udp_transport.h"
#include "bacnet/zone_check.h"
#include "common/fail.h"
#include "common/local_time.h"
#include "common/files.h"
#include "common/process.h"
#include "common/wall_clock.h"
#include "controller/host_port.h"
#include "controller/zone_count.h"
#include "native_build/handover_sheet.h"
#include "webui/generate.h"
#include "webui/session.h"

namespace klimora::webui {

using common::Message;

namespace {

// The device instance the plan binds: the template's.
std::optional<uint32_t> plan_instance(const Console& c) {
  // Any failure to load or read the template yields no instance rather than an error, so the
  // caller falls back to the bound instances.
  try {
    native_build::NativeTemplate tpl = load_template(c.settings.dirs);
    std::optional<int64_t> id = tpl.object_instance.get_int();
    if (!id) {
      const json::Value* spec = tpl.device.find("DeviceSpec");
      if (spec && spec->find("ObjectId")) id = spec->find("ObjectId")->get_int();
    }
    // Negative or too-large ids are dropped: only values in 0..MAX_INSTANCE-1 come back.
    if (id && *id >= 0 && *id < bacnet::MAX_INSTANCE) return static_cast<uint32_t>(*id);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Zones 1..zones, each on the instance its binding names in the documents
// read at connect; zones the processor does not have yet on the template's
// instance (or, without a template, the one instance all zones share).
bacnet::ZonePlan plan_for(const Console& c, const Session& s, int64_t zones) {
  bacnet::ZonePlan bound;
  if (auto docs = s.docs()) bound = native_build::bound_instances(docs->climate);
  std::optional<uint32_t> fallback = plan_instance(c);
  // Without a template instance, the bound instances give a fallback only when they all agree; for
  // example, bindings {1:5, 2:5} give zone 3 the instance 5, while {1:5, 2:6} give it none.
  if (!fallback && !bound.empty()) {
    const uint32_t first = bound.begin()->second;
    if (std::all_of(bound.begin(), bound.end(), [&](const auto& e) { return e.second == first; })) fallback = first;
  }
  bacnet::ZonePlan plan;
  for (int64_t z = 1; z <= zones; ++z) {
    if (auto it = bound.find(z); it != bound.end()) {
      plan[z] = it->second;
    } else if (fallback) {
      plan[z] = *fallback;
    } else {
      // A zone with neither a binding nor a fallback fails the whole request before any run is
      // claimed or packet sent.
      throw common::Fail(Message("webui.zone_no_instance", {{"zone", z}}));
    }
  }
  return plan;
}

json::Value recalled(const std::optional<bacnet::Remembered>& r) {
  json::Value out = json::Value::object();
  out["address"] = r ? r->address : std::string();
  out["time"] = r ? r->time : std::string();
  out["summary"] = r ? r->summary : std::string();
  // Checked minus confirmed objects; for example, 14 checked and 12 confirmed give 2. With nothing
  // remembered, every member is empty or zero.
  out["missing"] = r ? static_cast<int64_t>(r->checked.size() - r->confirmed.size()) : int64_t{0};
  return out;
}

}  // namespace

std::filesystem::path gateways_file(const Console& c) {
  return bacnet::gateways_file(common::path_from_utf8(c.settings.dirs.app), c.settings.known_hosts.parent_path());
}

json::Value api_bacnet(Console& c, const json::Value& req) {
  auto sess = c.need_session(req);
  const std::string processor = controller::processor_address(sess->host);
  const std::filesystem::path memory = gateways_file(c);
  const json::Value* recall = req.find("recall");
  if (recall && recall->is_bool() && recall->as_bool()) return recalled(bacnet::recall_gateway(memory, processor));
  auto flag = [&](const char* name) {
    const json::Value* v = req.find(name);
    return v && v->is_bool() && v->as_bool();
  };
  BacnetRun& run = c.bacnet;
  // These requests never start a check: stop only sets the flag that the running check polls
  // through its options, and both reply with the current counters.
  if (flag("progress") || flag("stop")) {
    if (flag("stop")) run.stop.store(true);
    std::lock_guard<std::mutex> g(run.lock);
    json::Value out = json::Value::object();
    out["running"] = run.running;
    out["read"] = run.read;
    out["total"] = run.total;
    return out;
  }

  const json::Value* a = req.find("address");
  if (a && !a->is_string() && !a->is_null()) throw common::Fail(Message("webui.gateway_not_text"));
  const std::string address = a && a->is_string() ? std::string(a->as_string()) : std::string();
  const json::Value* z = req.find("zones");
  const std::optional<int64_t> zones = z ? z->get_int() : std::nullopt;
  if (!zones || *zones < 1 || *zones > controller::MAX_ZONES) throw common::Fail(Message("webui.zones_range", {{"max", controller::MAX_ZONES}}));

  if (auto refusal = bacnet::address_refusal(address)) throw common::Fail(*refusal);
  // The plan is built before the run is claimed, so a plan failure leaves another check free to
  // start.
  const bacnet::ZonePlan plan = plan_for(c, *sess, *zones);
  {
    std::lock_guard<std::mutex> g(run.lock);
    // One check at a time per console: a second request fails instead of waiting.
    if (run.running) throw common::Fail(Message("webui.check_running"));
    run.running = true;
    run.read = 0;
    run.total = static_cast<int64_t>(plan.size());
    run.stop.store(false);
  }
  struct Done {
    BacnetRun& run;
    ~Done() {
      std::lock_guard<std::mutex> g(run.lock);
      run.running = false;
    }
  } done{run};
  const std::optional<bacnet::Endpoint> peer = bacnet::parse_endpoint(address);
  std::unique_ptr<bacnet::Transport> transport;
  try {
    transport = bacnet::open_udp_transport(peer);
  } catch (const std::exception& e) {
    throw common::Fail(Message("webui.udp_failed", {{"cause", e.what()}}));
  }
  // The address is remembered as typed even when nothing answers, so the
  // next visit finds it filled in.
  bacnet::SiteCheck site;
  try {
    bacnet::ClientOptions options;
    options.stop = [&run] { return run.stop.load(); };
    site = bacnet::check_zones(*transport, address, plan, options, [&run](int64_t read, int64_t total) {
      std::lock_guard<std::mutex> g(run.lock);
      run.read = read;
      run.total = total;
    });
  } catch (const common::Fail&) {
    // The typed address is stored with no result; a failure to store it is swallowed so that the
    // check's own failure is the one rethrown.
    try {
      bacnet::remember_gateway(memory, processor, address, nullptr, "");
    } catch (const std::exception&) {
    }
    throw;
  }
  const std::string time = native_build::sheet_time_text(c.clock.epoch());
  // Unlike the failure path, a failure to store the result here propagates to the caller.
  bacnet::remember_gateway(memory, processor, address, &site, time);
  json::Value out = bacnet::site_json(site);
  out.as_object().set("time", time);
  return out;
}

}  // namespace klimora::webui
