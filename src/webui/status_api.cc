// Status after the reboot: each poll opens its own link, reads the uptime,
// the snapshot state and three configuration files, and tells "booting",
// "ready" or "stale". Every processor-side failure is a "booting" answer,
// but a host key other than the recorded one, which no wait mends: that is
// said at once, with what to do.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "common/fail.h"
#include "controller/config_set.h"
#include "common/text.h"
#include "controller/console.h"
#include "controller/file_ops.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "controller/ssh_link.h"
#include "webui/api.h"
#include "webui/session.h"
#include "webui/snapshot.h"
#include "webui/views.h"

namespace klimora::webui {

namespace {

constexpr int64_t BOOT_SETTLE_S = 90;   // the climate service needs this long after boot
constexpr double UPTIME_WAIT_S = 3;

// Where a reboot stands, for the page to decide by (never by the wording of
// "detail"): SSH not back yet, the configuration not rebuilt yet, the
// climate service loading, the new configuration loaded, or the old one
// still running long after the reboot.
constexpr const char* PHASE_SSH_DOWN = "ssh_down";
constexpr const char* PHASE_REBUILDING = "rebuilding";
constexpr const char* PHASE_LOADING = "loading";

json::Value booting(const char* phase, const char* detail_id, int64_t elapsed) {
  json::Object o;
  o.set("stage", "booting");
  o.set("detail", common::Message(detail_id).text());
  o.set("elapsed", elapsed);
  o.set("phase", phase);
  return json::Value(std::move(o));
}

}  // namespace

json::Value api_status(Console& c, const json::Value& req) {
  auto sess = c.need_live_session(req);
  double reboot_at = sess->reboot_at.load();
  if (reboot_at == 0) throw common::Fail(common::Message("webui.no_write_yet"));
  auto elapsed_now = [&] { return c.clock.epoch() - reboot_at; };

  std::optional<controller::Link> link;
  try {
    link.emplace(sess->adapter.open_another(std::nullopt));
  } catch (const controller::LinkError& e) {
    if (e.is_host_key_changed()) throw common::Fail(e.what());
    return booting(PHASE_SSH_DOWN, "webui.ssh_not_back", static_cast<int64_t>(std::trunc(elapsed_now())));
  } catch (const std::exception&) {
    return booting(PHASE_SSH_DOWN, "webui.ssh_not_back", static_cast<int64_t>(std::trunc(elapsed_now())));
  }

  try {
    int64_t uptime = controller::parse_uptime(controller::ssh_line(link->transport(), controller::UPTIME_COMMAND, UPTIME_WAIT_S, c.clock));
    controller::SftpClient& sftp = link->sftp();
    SnapshotState snap = read_snapshot(sftp);
    bool loaded = snap.current_mtime > sess->lkg_before() + 1;
    // The documents as the processor now holds them, read as connect reads them.
    const controller::ConfigSet now = controller::read_config(sftp, sess->processor);
    RoomPayload payload = room_payload(now.docs);

    int64_t schedules = 0;
    try {
      for (const auto& e : sftp.list_dir(controller::SCHEDULE_DIR))
        if (e.name.rfind("ClimateScheduler_", 0) == 0) ++schedules;
    } catch (const std::exception&) {
    }
    std::set<std::string> failed = std::move(snap.failed);
    for (const auto& f : sess->failed_before()) failed.erase(f);
    int64_t linked = load_links(now.docs.climate).linked;

    double elapsed = elapsed_now();
    const json::Value* devs = now.docs.climate.find("devices");
    bool has_devices = devs && devs->is_object() && !devs->as_object().empty();
    std::string stage = "booting";
    if (uptime >= BOOT_SETTLE_S && has_devices) stage = loaded ? "ready" : elapsed > c.settings.stale_after_s ? "stale" : "booting";

    json::Array failed_list;
    for (const auto& f : failed) failed_list.push_back(json::Value(f));

    json::Object o;
    o.set("stage", stage);
    o.set("uptime", uptime);
    o.set("loaded", loaded);
    o.set("elapsed", static_cast<int64_t>(std::trunc(elapsed)));
    o.set("rooms", std::move(payload.rooms));
    o.set("zones", payload.thermostats);
    o.set("expected", sess->expected_zones.load());
    o.set("linked", linked);
    o.set("schedules", schedules);
    o.set("failed", json::Value(std::move(failed_list)));
    o.set("detail", common::Message(stage == "ready" ? "webui.started" : "webui.service_loading").text());
    o.set("phase", stage == "booting" ? PHASE_LOADING : stage);
    return json::Value(std::move(o));
  } catch (const std::exception&) {
    return booting(PHASE_REBUILDING, "webui.config_not_rebuilt", static_cast<int64_t>(std::trunc(elapsed_now())));
  }
}

}  // namespace klimora::webui
