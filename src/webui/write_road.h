// The road every write of the console takes once it knows what to write:
// a backup of the files as read, the one replace transaction (put back when
// it fails part-way), the read-back, the snapshot notes and the reboot over a
// fresh link. Apply and restore differ only in what they write and check.
//
// Nothing here decides what to write, and nothing is uploaded before the
// backup is whole on disk.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/backup.h"
#include "controller/replace.h"
#include "controller/sftp_client.h"
#include "controller/writer_lock.h"
#include "json/value.h"
#include "webui/console.h"
#include "common/message.h"
#include "webui/documents.h"
#include "webui/session.h"

namespace klimora::webui {

// A write that failed part-way: its text says which files are in which state.
class WriteError : public std::runtime_error {
 public:
  explicit WriteError(common::Message message)
      : std::runtime_error(message.render(common::Lang::zh)), message_(std::move(message)) {}
  explicit WriteError(const std::string& text) : WriteError(common::Message::verbatim(text)) {}
  const common::Message& message() const noexcept { return message_; }

 private:
  common::Message message_;
};

// The console's backups are the backup module's store.
using controller::Backup;
using controller::BackupRequest;
using controller::BackupStore;
using controller::LoadedBackup;
using controller::ProcessorId;
using controller::is_schedule_file_name;
using controller::processor_of;

// File name -> the bytes to write.
using Blobs = std::map<std::string, std::string>;

// The processor's write lock, held by the caller from its re-read through
// the reboot; a Fail when another program writes it.
std::unique_ptr<controller::WriterLock> lock_processor(const Console& c, const Session& sess);

// The session's processor and the console's backups.
ProcessorId session_processor(const Session& sess);
BackupStore backup_store(const Console& c);

// The schedule files that writing `climate` will create: the names of the
// native rule's files that are not in the schedule directory now.
std::vector<std::string> schedules_to_create(controller::SftpClient& sftp, const json::Value& climate,
                                             const std::set<int64_t>& created);

// Keeps the backup of `raw` before a write and prunes old ones. Fail with the
// reason when it cannot be kept: then nothing may be written.
Backup keep_backup(Console& c, const Session& sess, const std::string& kind, const RawFiles& raw,
                   int64_t zones_before, int64_t zones_after, std::vector<std::string> created_schedules);

// Replaces the four files (`raw` as read, `blobs` to write) and then runs
// `after`, in one transaction; on a failure everything is put back (over a
// fresh link when this one died) and WriteError names each file's state.
// The transaction runs over the session's link.
void replace_cluster(Console& c, Session& sess, const RawFiles& raw, const Blobs& blobs,
                     const controller::AfterStep& after);

// Waits, then `check`s what the processor holds; when it finds problems the
// `again` files are written once more from what the processor holds now,
// and after the second wait it checks once more. The last check's problems.
std::vector<std::string> confirm_kept(Console& c, Session& sess, controller::SftpClient& sftp, const Blobs& blobs,
                                      const std::vector<std::string>& again,
                                      const std::function<std::vector<std::string>()>& check);

struct RebootOutcome {
  double reboot_at = 0;
  bool rebooted = false;
};
// Notes the snapshot state and the zone count the reboot should bring up,
// sets reboot_at, closes the session's link, releases `held` and sends the
// reboot over a fresh link.
RebootOutcome reboot_after_write(Console& c, Session& sess, controller::SftpClient& sftp,
                                 std::unique_lock<std::recursive_mutex>& held, int64_t expected_zones);

// Ends a write that was read back: its journal goes. One that will not go
// is noted in the run log; the next connect settles it.
void finish_write(controller::SftpClient& sftp);

// {"ClimateSystem.cfg": bytes, ...} in CLUSTER order.
json::Value byte_sizes(const Blobs& blobs);

}  // namespace klimora::webui
