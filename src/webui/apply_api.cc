// Apply: write the pending request to the processor after a fresh re-read
// and re-plan, give every load its schedule file, confirm by reading back
// that the running platform kept what was written, note its snapshot state,
// and only then ask it to reboot. Nothing is written when the new plan has
// problems or nothing to do; a write that fails part-way is put back.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "common/fail.h"
#include "common/text.h"
#include "controller/console.h"
#include "controller/file_ops.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "controller/zone_lookup.h"
#include "json/graph.h"
#include "json/json.h"
#include "webui/api.h"
#include "webui/generate.h"
#include "webui/request.h"
#include "webui/session.h"
#include "webui/views.h"

namespace klimora::webui {

using common::Fail;

// A write that failed part-way: its text says which files are in which state.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

ReadbackWaits readback_waits() {
  ReadbackWaits w;
  if (const char* env = std::getenv("KLIMORA_READBACK_WAITS"); env && *env) {
    std::string s(env);
    auto comma = s.find(',');
    try {
      w.first = std::stod(s.substr(0, comma));
      if (comma != std::string::npos) w.second = std::stod(s.substr(comma + 1));
    } catch (const std::exception&) {
    }
  }
  return w;
}

namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The platform may register its rooms anew between preview and apply: every
// id moves while names stay. Carries the pending request over to the new ids
// by name; a room that cannot be matched by exactly one name is refused.
int64_t align_rooms(Session& sess) {
  auto docs = sess.docs();
  auto live = live_rooms(docs->locations);
  if (live.empty()) throw Fail("这台 CH 的 Locations.json 里一个房间都没有，先到 CH / App 里建房间再跑本工具。");
  json::Value pending = *sess.pending();
  const json::Value* room_names = pending.find("room_names");

  std::set<int64_t> live_ids;
  std::map<std::string, std::vector<int64_t>> by_name;
  for (const auto& [id, name] : live) {
    live_ids.insert(id);
    if (!name.empty()) by_name[name].push_back(id);
  }
  std::set<int64_t> moved_from;
  std::vector<std::string> misses;
  auto fix = [&](const json::Value& v) -> json::Value {
    auto id = whole_number(v);
    if (!id) {
      misses.push_back("房间 #" + json::dump_json(v));
      return v;
    }
    if (live_ids.count(*id)) return json::Value(*id);
    const json::Value* n = room_names ? room_names->find(std::to_string(*id)) : nullptr;
    std::string name = n && n->is_string() ? common::trim(n->as_string()) : "";
    auto it = name.empty() ? by_name.end() : by_name.find(name);
    if (it != by_name.end() && it->second.size() == 1) {
      moved_from.insert(*id);
      return json::Value(it->second.front());
    }
    misses.push_back(name.empty() ? "房间 #" + std::to_string(*id) : name);
    return json::Value(*id);
  };

  if (json::Value* rooms = pending.find("rooms"); rooms && rooms->is_array() && !rooms->as_array().empty()) {
    json::Array fixed;
    for (const json::Value& e : rooms->as_array()) {
      const json::Value* id = e.find("id");
      const json::Value* c = e.find("count");
      json::Object entry;
      entry.set("id", fix(id ? *id : json::Value()));
      entry.set("count", c ? whole_number(*c).value_or(0) : 0);
      fixed.push_back(json::Value(std::move(entry)));
    }
    *rooms = json::Value(std::move(fixed));
  }
  if (json::Value* assign = pending.find("assign"); assign && assign->is_array() && !assign->as_array().empty()) {
    for (json::Value& v : assign->as_array()) v = fix(v);
  }
  sess.set_pending(pending);

  if (!misses.empty()) {
    std::vector<std::string> unique;
    for (const auto& m : misses)
      if (std::find(unique.begin(), unique.end(), m) == unique.end()) unique.push_back(m);
    throw Fail("预演之后这台 CH 把房间重排了，其中这些已经对不上：" + common::join(unique, "、") +
               "。可能是房间名改过、房间被删掉，或者和另一间重名了 —— 请回到第 3 步重新「生成预演」再写入。");
  }
  return static_cast<int64_t>(moved_from.size());
}

std::string ratio(int64_t a, int64_t b) { return std::to_string(a) + "/" + std::to_string(b); }

}  // namespace

std::vector<std::string> read_back_problems(controller::SftpClient& sftp, int64_t n) {
  std::vector<std::string> problems;
  try {
    json::Value dev = controller::read_json(sftp, controller::DEV);
    int64_t count = 0;
    if (const json::Value* d = dev.find("devices"); d && d->is_object())
      for (const auto& m : d->as_object()) {
        const json::Value* model = m.value.find("baseModel");
        if (model && model->get_string() == std::optional<std::string_view>(THERMOSTAT_MODEL)) ++count;
      }
    if (count != n) problems.push_back("设备名册 " + ratio(count, n));
  } catch (const std::exception&) {
    problems.push_back("设备名册读不出");
  }
  try {
    json::Value sys = controller::read_json(sftp, controller::SYS);
    int64_t count = 0;
    const json::Value* gws = sys.find("gateways");
    const json::Value* gw = gws ? gws->find("-8") : nullptr;
    const json::Value* kids = gw ? gw->find("ChildDeviceIds") : nullptr;
    if (kids && kids->is_array()) count = static_cast<int64_t>(kids->as_array().size());
    if (count != n) problems.push_back("网关子设备 " + ratio(count, n));
  } catch (const std::exception&) {
    problems.push_back("网关表读不出");
  }
  try {
    json::Value climate = controller::read_json(sftp, controller::CFG);
    int64_t zones = 0;
    if (const json::Value* d = climate.find("devices"); d && d->is_object())
      for (const auto& m : d->as_object())
        if (m.value.is_object()) {
          auto z = controller::zone_of(m.value);
          if (z && *z > 0) ++zones;
        }
    if (zones != n) problems.push_back("暖通设备 " + ratio(zones, n));
    int64_t loose = load_links(climate).loose;
    if (loose > 0) problems.push_back("有 " + std::to_string(loose) + " 台没挂进房间（App 显示 0 Items in Room）");
  } catch (const std::exception&) {
    problems.push_back("暖通配置读不出");
  }
  return problems;
}

namespace {

// Puts back the files already replaced, from the bytes read at the start of
// this apply, and raises WriteError naming the state of every file. A link
// that dropped cannot put anything back: a fresh link with the session's
// account does, and removes the half-written temporary file of `failed_path`.
[[noreturn]] void restore_and_fail(Session& sess, controller::SftpClient& sftp, const RawFiles& raw,
                                   const std::vector<const ClusterFile*>& replaced, const std::string& failed_path,
                                   const std::string& what, const std::string& cause) {
  std::set<const ClusterFile*> to_restore(replaced.begin(), replaced.end());
  bool temp_left = !failed_path.empty();
  auto restore_over = [&](controller::SftpClient& channel) {
    for (const auto& f : CLUSTER) {
      if (!to_restore.count(&f)) continue;
      try {
        controller::upload(channel, f.path, raw.at(f.name));
        to_restore.erase(&f);
      } catch (const std::exception&) {
      }
    }
    if (temp_left) {
      try {
        channel.remove(failed_path + controller::TEMP_SUFFIX);
        temp_left = false;
      } catch (const controller::SftpError&) {
        temp_left = false;  // the channel answered: there is none
      } catch (const std::exception&) {
      }
    }
  };
  restore_over(sftp);
  if (!to_restore.empty() || temp_left) {
    try {
      controller::Link fresh = controller::connect_with_timeout(sess.host, sess.user, sess.password());
      restore_over(fresh.sftp());
    } catch (const std::exception&) {
    }
  }

  std::vector<std::string> restored, not_restored, untouched;
  for (const auto& f : CLUSTER) {
    bool was_replaced = std::find(replaced.begin(), replaced.end(), &f) != replaced.end();
    if (!was_replaced)
      untouched.push_back(f.name);
    else if (to_restore.count(&f))
      not_restored.push_back(f.name);
    else
      restored.push_back(f.name);
  }
  std::string text = what + "失败（" + cause + "），CH 没有重启。";
  if (!restored.empty()) text += "已改回原样：" + common::join(restored, "、") + "。";
  if (!not_restored.empty())
    text += "没能改回（已是新内容，请重新连接后再写一次，或联系供应商）：" + common::join(not_restored, "、") + "。";
  if (!untouched.empty()) text += "没有动过：" + common::join(untouched, "、") + "。";
  throw WriteError(text);
}

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

json::Value api_apply(const json::Value&) {
  auto sess = need_session();
  if (!sess->pending()) throw Fail("请先生成一次预演，核对无误后再写入");

  std::unique_lock<std::recursive_mutex> held(sess->lock);
  if (!sess->link) throw Fail("这次连接已经写入过并让 CH 重启了，请重新连接 CH 后再写入");
  controller::SftpClient& sftp = sess->link->sftp();

  auto [fresh, fresh_raw] = read_cluster(sftp);
  sess->set_documents(std::move(fresh), std::move(fresh_raw));
  auto docs = sess->docs();
  auto raw = sess->raw();

  int64_t renumbered = align_rooms(*sess);
  json::Value pending = *sess->pending();
  int64_t n = whole_number(pending["zones"]).value_or(0);
  native_build::NativePlan plan = generate(*docs, n, pending["rooms"], std::string(pending["prefix"].get_string().value_or("")),
                                           pending["assign"], pending["names"]);

  if (!plan.problems.empty()) {
    std::vector<std::string> first(plan.problems.begin(),
                                   plan.problems.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(8, plan.problems.size())));
    throw Fail("自检没通过，处理器一个字节都没动：\n" + common::join(first, "\n"));
  }
  if (plan.added == 0 && plan.changed == 0 && plan.rooms_info.rooms_created == 0)
    throw Fail("这 " + std::to_string(n) +
               " 个区在这台机器上都已经在了，房间和名字也和表里一致，没有需要写入的，一个字节都没动。");

  std::map<std::string, std::string> blobs;
  const json::Value* planned[] = {&plan.climate, &plan.devices, &plan.system, &plan.locations};
  for (size_t i = 0; i < CLUSTER.size(); ++i) blobs[CLUSTER[i].name] = json::dump_json(*planned[i]);

  std::vector<const ClusterFile*> replaced;
  for (const auto& f : CLUSTER) {
    try {
      controller::upload(sftp, f.path, blobs[f.name]);
    } catch (const std::exception& e) {
      // A failed upload leaves its own target untouched.
      restore_and_fail(*sess, sftp, *raw, replaced, f.path, std::string("写入 ") + f.name + " ", e.what());
    }
    replaced.push_back(&f);
  }

  std::set<int64_t> created;
  for (const auto& r : plan.plan)
    if (!r.exists && r.load_id) created.insert(*r.load_id);
  int64_t schedules = 0;
  try {
    schedules = static_cast<int64_t>(controller::write_native_schedules(sftp, plan.climate, created).size());
  } catch (const std::exception& e) {
    // Loads without their schedule files make the platform drop the whole
    // configuration at its next start: the four files go back too.
    restore_and_fail(*sess, sftp, *raw, replaced, "", "写入日程文件", e.what());
  }

  ReadbackWaits waits = readback_waits();
  sleep_s(waits.first);
  auto problems = read_back_problems(sftp, n);
  if (!problems.empty()) {
    controller::upload(sftp, controller::DEV, blobs["Devices.cfg"]);
    controller::upload(sftp, controller::SYS, blobs["SystemConfig.cfg"]);
    sleep_s(waits.second);
    problems = read_back_problems(sftp, n);
    if (!problems.empty())
      throw Fail("写进去之后 CH 又把配置改回去了（" + common::join(problems, "、") +
                 "）。为免机器带着半份配置重启，这次没有重启。请把 CH 停掉再写，或联系供应商。");
  }

  std::set<std::string> failed_before;
  try {
    for (const auto& e : sftp.list_dir(controller::LKG_DIR))
      if (e.name.rfind("CURRENT-FAILED", 0) == 0) failed_before.insert(e.name);
  } catch (const std::exception&) {
    failed_before.clear();
  }
  int64_t lkg_before = 0;
  try {
    auto st = sftp.stat(std::string(controller::LKG_DIR) + "/LKG-CURRENT");
    lkg_before = st.mtime ? static_cast<int64_t>(*st.mtime) : 0;
  } catch (const std::exception&) {
  }
  sess->set_snapshot_notes(std::move(failed_before), lkg_before);
  double reboot_at = epoch_now();
  sess->reboot_at = reboot_at;
  sess->close();
  held.unlock();

  bool rebooted = false;
  try {
    controller::Link link = controller::connect_with_timeout(sess->host, sess->user, sess->password());
    rebooted = controller::issue_reboot(link.transport());
  } catch (const std::exception&) {
    rebooted = false;
  }

  json::Object bytes;
  for (const auto& f : CLUSTER) bytes.set(f.name, static_cast<int64_t>(blobs[f.name].size()));
  json::Object out;
  out.set("bytes", json::Value(std::move(bytes)));
  out.set("devices", plan.added);
  out.set("schedules", schedules);
  out.set("renumbered", renumbered);
  out.set("reboot_at", reboot_at);
  out.set("rebooted", rebooted);
  return json::Value(std::move(out));
}

}  // namespace klimora::webui
