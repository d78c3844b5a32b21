// Apply: write the pending request to the processor after a fresh re-read
// and re-plan, keep a backup of the files as read, give every load its
// schedule file, confirm by reading back that the running platform kept what
// was written, note its snapshot state, and only then ask it to reboot.
// Nothing is written when the new plan has problems or nothing to do, or
// when the backup cannot be kept; a write that fails part-way is put back.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "common/fail.h"
#include "common/text.h"
#include "controller/console.h"
#include "controller/file_ops.h"
#include "controller/paths.h"
#include "controller/replace.h"
#include "controller/schedules.h"
#include "controller/zone_lookup.h"
#include "json/graph.h"
#include "json/json.h"
#include "webui/api.h"
#include "webui/generate.h"
#include "webui/request.h"
#include "webui/session.h"
#include "webui/views.h"
#include "webui/write_road.h"

namespace klimora::webui {

using common::Fail;
using common::Message;

namespace {

// The platform may register its rooms anew between preview and apply: every
// id moves while names stay. Carries the pending request over to the new ids
// by name; a room that cannot be matched by exactly one name is refused.
int64_t align_rooms(Session& sess) {
  auto docs = sess.docs();
  auto live = live_rooms(docs->locations);
  if (live.empty()) throw Fail(Message("webui.no_rooms"));
  PendingPlan pending = *sess.pending();

  std::set<int64_t> live_ids;
  std::map<std::string, std::vector<int64_t>> by_name;
  for (const auto& [id, name] : live) {
    live_ids.insert(id);
    if (!name.empty()) by_name[name].push_back(id);
  }
  std::set<int64_t> moved_from;
  std::vector<std::string> misses;
  auto fix = [&](int64_t id) -> int64_t {
    if (live_ids.count(id)) return id;
    auto n = pending.room_names.find(id);
    std::string name = n != pending.room_names.end() ? common::trim(n->second) : "";
    auto it = name.empty() ? by_name.end() : by_name.find(name);
    if (it != by_name.end() && it->second.size() == 1) {
      moved_from.insert(id);
      return it->second.front();
    }
    misses.push_back(name.empty() ? Message("webui.room_number", {{"id", id}}).text() : name);
    return id;
  };

  for (auto& e : pending.request.rooms) e.id = fix(e.id);
  if (pending.request.assign)
    for (int64_t& id : *pending.request.assign) id = fix(id);
  sess.set_pending(pending);

  if (!misses.empty()) {
    std::vector<std::string> unique;
    for (const auto& m : misses)
      if (std::find(unique.begin(), unique.end(), m) == unique.end()) unique.push_back(m);
    throw Fail(Message("webui.rooms_moved", {{"rooms", unique}}));
  }
  return static_cast<int64_t>(moved_from.size());
}

// What the processor holds after a write, checked against the expected zone
// count: the registry, the gateway's children and the climate devices, and
// loads missing from their room's table. Empty when all is as written; the
// texts are in the request's language.
std::vector<std::string> read_back_problems(controller::SftpClient& sftp, int64_t n) {
  std::vector<std::string> problems;
  try {
    json::Value dev = controller::read_json(sftp, controller::DEVICES);
    int64_t count = 0;
    if (const json::Value* d = dev.find("devices"); d && d->is_object())
      for (const auto& m : d->as_object())
        if (controller::is_thermostat(m.value)) ++count;
    if (count != n) problems.push_back(Message("webui.check_devices", {{"count", count}, {"zones", n}}).text());
  } catch (const std::exception&) {
    problems.push_back(Message("webui.check_devices_unread").text());
  }
  try {
    json::Value sys = controller::read_json(sftp, controller::SYSTEM);
    int64_t count = 0;
    const json::Value* gws = sys.find("gateways");
    const json::Value* gw = gws ? gws->find(controller::BACNET_GATEWAY_KEY) : nullptr;
    const json::Value* kids = gw ? gw->find("ChildDeviceIds") : nullptr;
    if (kids && kids->is_array()) count = static_cast<int64_t>(kids->as_array().size());
    if (count != n) problems.push_back(Message("webui.check_gateway", {{"count", count}, {"zones", n}}).text());
  } catch (const std::exception&) {
    problems.push_back(Message("webui.check_gateway_unread").text());
  }
  try {
    json::Value climate = controller::read_json(sftp, controller::CLIMATE);
    int64_t zones = 0;
    if (const json::Value* d = climate.find("devices"); d && d->is_object())
      for (const auto& m : d->as_object())
        if (m.value.is_object()) {
          auto z = controller::zone_of(m.value);
          if (z && *z > 0) ++zones;
        }
    if (zones != n) problems.push_back(Message("webui.check_climate", {{"count", zones}, {"zones", n}}).text());
    int64_t loose = load_links(climate).loose;
    if (loose > 0) problems.push_back(Message("webui.check_loose", {{"count", loose}}).text());
  } catch (const std::exception&) {
    problems.push_back(Message("webui.check_climate_unread").text());
  }
  return problems;
}

}  // namespace

json::Value api_apply(Console& c, const json::Value& req) {
  auto sess = c.need_live_session(req);

  // Everything is decided under the session's lock: a disconnect or a new
  // connect may have come in between.
  std::unique_lock<std::recursive_mutex> held(sess->lock);
  if (!sess->adapter.is_open()) {
    if (sess->reboot_at.load() > 0) throw Fail(Message("webui.written_and_rebooted"));
    throw Fail(Message("webui.disconnected_nothing_written"));
  }
  if (c.current_session() != sess) throw Fail(Message("webui.session_changed_nothing_written"));
  if (sess->journal_block) throw Fail(*sess->journal_block);
  if (!sess->pending()) throw Fail(Message("webui.preview_first"));
  controller::SftpClient& sftp = sess->adapter.files();
  const auto writing = lock_processor(c, *sess);

  auto [fresh, fresh_raw] = read_cluster(sftp);
  // The files as read again pass the checks of connect and restore.
  if (auto bad = cluster_problems(fresh_raw, fresh, true); !bad.empty())
    throw Fail(Message("webui.nothing_touched", {{"problem", bad.front()}}));
  sess->set_documents(std::move(fresh), std::move(fresh_raw));
  auto docs = sess->docs();
  auto raw = sess->raw();

  int64_t renumbered = align_rooms(*sess);
  const PendingPlan pending = *sess->pending();
  const int64_t n = pending.request.zones;
  native_build::NativePlan plan = generate(c.settings.dirs, *docs, pending.request);

  if (!plan.problems.empty()) {
    std::vector<Message> lines;
    for (size_t i = 0; i < std::min<size_t>(8, plan.problems.size()); ++i) {
      if (i) lines.push_back(Message::verbatim("\n"));
      lines.push_back(plan.problems[i].message);
    }
    throw Fail(Message("webui.selfcheck_failed", {{"problems", Message::sequence(std::move(lines))}}));
  }
  if (plan.added == 0 && plan.changed == 0 && plan.rooms_info.rooms_created == 0)
    throw Fail(Message("webui.all_present", {{"zones", n}}));

  Blobs blobs;
  const json::Value* planned[] = {&plan.climate, &plan.devices, &plan.system, &plan.locations};
  for (size_t i = 0; i < CLUSTER.size(); ++i) blobs[CLUSTER[i].name] = json::dump_json(*planned[i]);

  std::set<int64_t> created;
  for (const auto& r : plan.plan)
    if (!r.exists && r.load_id) created.insert(*r.load_id);
  Docs after{plan.climate, plan.devices, plan.system, plan.locations, std::nullopt, nullptr};
  keep_backup(c, *sess, "apply", *raw, room_payload(*docs).thermostats, room_payload(after).thermostats,
              schedules_to_create(sftp, plan.climate, created));

  int64_t schedules = 0;
  replace_cluster(c, *sess, *raw, blobs, [&](controller::TransactionFiles& channel) {
    schedules = static_cast<int64_t>(controller::write_native_schedules(channel, plan.climate, created).size());
  });

  auto problems = confirm_kept(c, *sess, sftp, blobs, {"Devices.cfg", "SystemConfig.cfg"},
                               [&] { return read_back_problems(sftp, n); });
  if (!problems.empty())
    throw Fail(Message("webui.put_back_after_write", {{"problems", problems}}));
  finish_write(sftp);

  RebootOutcome reboot = reboot_after_write(c, *sess, sftp, held, n);

  json::Object out;
  out.set("bytes", byte_sizes(blobs));
  out.set("devices", plan.added);
  out.set("schedules", schedules);
  out.set("renumbered", renumbered);
  out.set("reboot_at", reboot.reboot_at);
  out.set("rebooted", reboot.rebooted);
  return json::Value(std::move(out));
}

}  // namespace klimora::webui
