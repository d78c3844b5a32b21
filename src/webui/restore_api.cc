// The write backups from the page: the list of this processor's backups, and
// restoring one. A restore takes apply's road: re-read the four files, keep a
// backup of them (a restore can be undone too), write the backed-up files
// through the replace transaction, give every restored load its schedule
// file, remove the schedule files that writes of this tool created and no
// restored load uses, read back, and reboot over a fresh link.
#include <algorithm>
#include <set>

#include "common/fail.h"
#include "common/text.h"
#include "controller/backup.h"
#include "controller/file_ops.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "json/graph.h"
#include "json/json.h"
#include "webui/api.h"
#include "webui/request.h"
#include "webui/session.h"
#include "webui/views.h"
#include "webui/write_road.h"

namespace klimora::webui {

using common::Fail;
using common::Message;

namespace {

json::Value backup_row(const Backup& b) {
  json::Object files;
  for (const auto& f : b.files) files.set(f.name, f.size);
  json::Object o;
  o.set("id", b.id);
  o.set("time", b.time);
  o.set("zones_before", b.zones_before);
  o.set("zones_after", b.zones_after);
  o.set("files", json::Value(std::move(files)));
  o.set("kind", b.kind);
  return json::Value(std::move(o));
}

// The load ids of a climate document.
std::set<int64_t> load_ids(const json::Value& climate) {
  std::set<int64_t> ids;
  json::for_each_record(climate.find("loads"), [&](std::string_view, const json::Value& load) {
    const json::Value* id = load.find("ID");
    if (id && id->is_int()) ids.insert(id->as_int());
  });
  return ids;
}

// Removes the schedule files the backed-up write created that no restored
// load uses. Runs last and never fails the restore: a file left behind
// names a load the platform no longer has, which it passes over.
int64_t remove_created_schedules(controller::TransactionFiles& tx, const std::vector<std::string>& names,
                                 const std::set<int64_t>& restored_loads) {
  int64_t removed = 0;
  for (const auto& name : names) {
    if (!is_schedule_file_name(name)) continue;
    bool used = false;
    for (int64_t id : restored_loads) used = used || controller::schedule_file_name(id) == name;
    if (used) continue;
    try {
      if (tx.remove(std::string(controller::SCHEDULE_DIR) + "/" + name)) ++removed;
    } catch (const std::exception&) {
    }
  }
  return removed;
}

}  // namespace

json::Value api_backups(Console& c, const json::Value& req) {
  auto sess = c.need_live_session(req);
  json::Array rows;
  for (const auto& b : backup_store(c).list(session_processor(*sess))) rows.push_back(backup_row(b));
  json::Object out;
  out.set("backups", json::Value(std::move(rows)));
  return json::Value(std::move(out));
}

json::Value api_restore(Console& c, const json::Value& req) {
  auto sess = c.need_live_session(req);
  std::string id = common::trim(text_member(req, "id"));
  if (id.empty()) throw Fail(Message("webui.choose_backup"));

  std::unique_lock<std::recursive_mutex> held(sess->lock);
  if (!sess->adapter.is_open()) {
    if (sess->reboot_at.load() > 0) throw Fail(Message("webui.restored_and_rebooted"));
    throw Fail(Message("webui.disconnected_nothing_restored"));
  }
  if (c.current_session() != sess) throw Fail(Message("webui.session_changed_nothing_restored"));
  if (sess->journal_block) throw Fail(*sess->journal_block);
  controller::SftpClient& sftp = sess->adapter.files();
  const auto writing = lock_processor(c, *sess);

  auto [fresh, fresh_raw] = read_cluster(sftp);
  sess->set_documents(std::move(fresh), std::move(fresh_raw));
  auto docs = sess->docs();
  auto raw = sess->raw();

  LoadedBackup loaded = backup_store(c).load(session_processor(*sess), id);
  const Backup& chosen = loaded.backup;
  const Blobs& blobs = loaded.files;
  // The backed-up files pass the checks a processor's files pass at
  // connect before any of them is written back.
  Docs restored;
  auto problems_found = cluster_problems(blobs, restored, true);
  if (!problems_found.empty())
    throw Fail(Message("webui.backup_unusable", {{"time", chosen.time}, {"problems", common::join(problems_found, Message("webui.semicolon").text())}}));
  if (std::all_of(CLUSTER.begin(), CLUSTER.end(), [&](const auto& f) { return raw->at(f.name) == blobs.at(f.name); }))
    throw Fail(Message("webui.already_restored", {{"time", chosen.time}}));

  int64_t zones_now = room_payload(*docs).thermostats;
  int64_t zones_restored = room_payload(restored).thermostats;
  keep_backup(c, *sess, "restore", *raw, zones_now, zones_restored,
              schedules_to_create(sftp, restored.climate, {}));

  // The schedule files any write of this tool created on this processor:
  // a restore across several writes removes the later writes' ones too.
  std::vector<std::string> created;
  for (const auto& b : backup_store(c).list(session_processor(*sess)))
    for (const auto& name : b.created_schedules)
      if (std::find(created.begin(), created.end(), name) == created.end()) created.push_back(name);
  std::set<int64_t> restored_loads = load_ids(restored.climate);
  int64_t schedules = 0, removed = 0;
  replace_cluster(c, *sess, *raw, blobs, [&](controller::TransactionFiles& channel) {
    // Every restored load keeps or gets its schedule file; the platform
    // drops the whole configuration at its next start when one is missing.
    schedules = static_cast<int64_t>(controller::write_native_schedules(channel, restored.climate, {}).size());
    removed = remove_created_schedules(channel, created, restored_loads);
  });

  // The read-back compares bytes; the files that differ after the first
  // check are the ones written once more.
  std::vector<std::string> differing;
  auto problems = confirm_kept(c, *sess, sftp, blobs, differing, [&] {
    differing.clear();
    std::vector<std::string> out;
    for (const auto& f : CLUSTER) {
      try {
        if (sftp.read_file(f.path) != blobs.at(f.name)) {
          differing.emplace_back(f.name);
          out.emplace_back(f.name);
        }
      } catch (const std::exception&) {
        out.push_back(Message("webui.file_unreadable", {{"file", f.name}}).text());
      }
    }
    return out;
  });
  if (!problems.empty())
    throw Fail(Message("webui.put_back_after_restore", {{"problems", problems}}));
  finish_write(sftp);

  RebootOutcome reboot = reboot_after_write(c, *sess, sftp, held, zones_restored);

  json::Object out;
  out.set("id", chosen.id);
  out.set("time", chosen.time);
  out.set("bytes", byte_sizes(blobs));
  out.set("zones", zones_restored);
  out.set("schedules", schedules);
  out.set("schedules_removed", removed);
  out.set("reboot_at", reboot.reboot_at);
  out.set("rebooted", reboot.rebooted);
  return json::Value(std::move(out));
}

}  // namespace klimora::webui
