/*
 * Carries one console write from the processor's lock to its reboot. lock_processor takes the
 * writer lock. schedules_to_create and keep_backup record what the write will add and store a
 * backup of the files as read. replace_cluster runs the replace transaction through the console's
 * write runner over the session's adapter. confirm_kept reads back and rewrites put-back files
 * once, finish_write drops the journal, and reboot_after_write hands the reboot to a fresh link.
 * The Console supplies settings, clock and write runner; the Session supplies host, fingerprint
 * and adapter. Trouble before any upload surfaces as common::Fail, and trouble while writing as
 * WriteError.
 */
#include "webui/write_road.h"

#include "common/files.h"

#include <algorithm>
#include <optional>

#include "common/fail.h"
#include "common/run_log.h"
#include "controller/console.h"
#include "controller/journal.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "webui/snapshot.h"

namespace klimora::webui {

std::unique_ptr<controller::WriterLock> lock_processor(const Console& c, const Session& sess) {
  try {
    return std::make_unique<controller::WriterLock>(c.settings.dirs.app, sess.host);
  } catch (const controller::WriterBusy& e) {
    // WriterBusy is listed first so it is matched before the general handler: its own text reaches
    // the operator, while any other failure is wrapped as lock_failed with its cause.
    throw common::Fail(e.what());
  } catch (const std::exception& e) {
    throw common::Fail(common::Message("webui.lock_failed", {{"cause", e.what()}}));
  }
}

ProcessorId session_processor(const Session& sess) { return processor_of(sess.host, sess.fingerprint); }

BackupStore backup_store(const Console& c) {
  return BackupStore(common::path_from_utf8(c.settings.dirs.app) / controller::CONSOLE_BACKUP_DIR);
}

std::vector<std::string> schedules_to_create(controller::SftpClient& sftp, const json::Value& climate,
                                             const std::set<int64_t>& created) {
  // Stays empty when the schedule directory cannot be listed; loads_needing_schedule then gets
  // nullopt, and every name it returns is kept, since the filter below only applies when a listing
  // exists.
  std::optional<std::vector<std::string>> listing;
  try {
    std::vector<std::string> names;
    for (auto& e : sftp.list_dir(controller::SCHEDULE_DIR)) names.push_back(std::move(e.name));
    listing = std::move(names);
  } catch (const controller::SftpError&) {
  }
  std::vector<std::string> out;
  for (int64_t id : controller::loads_needing_schedule(climate, created, listing)) {
    std::string name = controller::schedule_file_name(id);
    // Example: loads 3 and 5 need schedules and the listing already holds schedule_file_name(3);
    // only the name for 5 is returned.
    if (!listing || std::find(listing->begin(), listing->end(), name) == listing->end()) out.push_back(name);
  }
  return out;
}

Backup keep_backup(Console& c, const Session& sess, const std::string& kind, const RawFiles& raw,
                   int64_t zones_before, int64_t zones_after, std::vector<std::string> created_schedules) {
  BackupStore store = backup_store(c);
  BackupRequest req;
  req.program = "klimora";
  req.kind = kind;
  req.epoch = c.clock.epoch();
  req.zones_before = zones_before;
  req.zones_after = zones_after;
  req.raw = &raw;
  req.created_schedules = std::move(created_schedules);
  Backup b;
  try {
    // The processor id is computed inside the try, so a failure there is also reported as
    // backup_failed and nothing gets written.
    req.processor = session_processor(sess);
    b = store.write(req);
  } catch (const std::exception& e) {
    throw common::Fail(common::Message("webui.backup_failed", {{"cause", e.what()}}));
  }
  // Pruning runs only after the new backup is stored and sits outside the try, so its exceptions
  // propagate as they are.
  store.prune(req.processor);
  return b;
}

void replace_cluster(Console& c, Session& sess, const RawFiles& raw, const Blobs& blobs,
                     const controller::AfterStep& after) {
  std::vector<controller::Replacement> files;
  std::vector<std::string> names;
  for (const auto& f : CLUSTER) {
    // at() throws std::out_of_range when a CLUSTER name is missing from blobs or raw; this happens
    // before the transaction runs.
    files.push_back({f.path, blobs.at(f.name), raw.at(f.name)});
    names.push_back(f.name);
  }
  // Loads without their schedule files make the platform drop the whole
  // configuration at its next start: a failure there puts the files back too.
  // The put-back opens its own link when the session's died.
  auto report = c.writes.run([&] { return sess.adapter.replace(files, after); }, names);
  // A refused journal is checked before ok, so it gets its own message rather than a per-file one.
  if (report.journal_refused) throw WriteError(controller::journal_refused_message(report.cause));
  if (!report.ok) {
    const common::Message states = controller::states_message(report, names);
    // An index below names.size() names the cluster file that failed. Any other value means the
    // after-step failed. Example: with four files, failed = 4 gives write_schedules_failed.
    if (report.failed < names.size())
      throw WriteError(common::Message("webui.write_file_failed",
                                       {{"file", names[report.failed]}, {"cause", report.cause_message}, {"states", states}}));
    throw WriteError(common::Message("webui.write_schedules_failed", {{"cause", report.cause_message}, {"states", states}}));
  }
}

std::vector<std::string> confirm_kept(Console& c, Session& sess, controller::SftpClient& sftp, const Blobs& blobs,
                                      const std::vector<std::string>& again,
                                      const std::function<std::vector<std::string>()>& check) {
  // The first wait comes before any check; an empty problem list returns at once, without a
  // rewrite or the second wait.
  c.clock.sleep(c.settings.readback_first_s);
  auto problems = check();
  if (problems.empty()) return problems;
  // The platform put part of the write back: those files are written once
  // more, through the same transaction, from what it holds now.
  std::vector<controller::Replacement> files;
  std::vector<std::string> names;
  for (const auto& f : CLUSTER) {
    if (std::find(again.begin(), again.end(), f.name) == again.end()) continue;
    // The new bytes come from blobs, and the old ones are read fresh over sftp, so a later
    // put-back restores what the platform holds now. A read error propagates before anything is
    // rewritten.
    files.push_back({f.path, blobs.at(f.name), sftp.read_file(f.path)});
    names.push_back(f.name);
  }
  if (!files.empty()) {
    // The write's journal still covers these files: the same new bytes over
    // what the platform put back.
    auto report = c.writes.run([&] { return sess.adapter.replace_again(files); }, names);
    // names is non-empty here, and std::min keeps an out-of-range failed index on the last file's
    // name.
    if (!report.ok)
      throw WriteError(common::Message("webui.write_again_failed",
                                       {{"file", names[std::min(report.failed, names.size() - 1)]},
                                        {"cause", report.cause_message},
                                        {"states", controller::states_message(report, names)}}));
  }
  // The second check's result is returned as it stands, whether or not it is empty; the caller
  // decides what remaining problems mean.
  c.clock.sleep(c.settings.readback_second_s);
  return check();
}

RebootOutcome reboot_after_write(Console& c, Session& sess, controller::SftpClient& sftp,
                                 std::unique_lock<std::recursive_mutex>& held, int64_t expected_zones) {
  SnapshotState snap = read_snapshot(sftp);
  // The snapshot notes and the expected zone count go onto the session before close(), so they
  // outlive its link.
  sess.set_snapshot_notes(std::move(snap.failed), snap.current_mtime);
  RebootOutcome out;
  out.reboot_at = c.clock.epoch();
  sess.expected_zones = expected_zones;
  sess.reboot_at = out.reboot_at;
  sess.close();
  // The caller's lock is released before the reboot is sent, so the console is not held while the
  // adapter reboots over its fresh link.
  held.unlock();
  out.rebooted = sess.adapter.issue_reboot();
  return out;
}

void finish_write(controller::SftpClient& sftp) {
  try {
    // A journal that cannot be removed is logged, not thrown; the write already counts as
    // complete.
    controller::end_write(sftp);
  } catch (const std::exception& e) {
    // Everything is written and read back; the next connect finds the
    // journal, sees every file new and removes it.
    common::log_internal_error("JournalLeft", e.what());
  }
}

json::Value byte_sizes(const Blobs& blobs) {
  json::Object bytes;
  // Each CLUSTER file's blob length, as int64; at() throws when a CLUSTER name has no blob.
  for (const auto& f : CLUSTER) bytes.set(f.name, static_cast<int64_t>(blobs.at(f.name).size()));
  return json::Value(std::move(bytes));
}

}  // namespace klimora::webui
