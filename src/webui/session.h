// The console's one connection session: the page's state about one
// processor (its four documents with their raw bytes, the pending request of
// the last preview, what apply noted before the reboot) beside the processor
// adapter that holds the login and the link. The password lives in that
// adapter and nowhere else: never in a reply, a log or a file.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/message.h"
#include "controller/config_set.h"
#include "controller/host_port.h"
#include "controller/processor.h"
#include "controller/ssh_link.h"
#include "json/value.h"
#include "native_build/plan_file.h"
#include "webui/documents.h"

namespace klimora::native_build {
struct HandoverSheet;
}

namespace klimora::webui {

// The hand-over sheet a page read last: its table is paged from it and its
// CSV streamed from it, so both show the same read. `number` tells one read
// of the session from the next (0: none yet).
struct KeptSheet {
  int64_t number = 0;
  std::shared_ptr<const native_build::HandoverSheet> sheet;
};

// What following a requested reboot needs, without the credentials: kept
// when its session is dropped, so that a later connect to the same
// processor takes the reboot over.
struct RebootNotes {
  std::string processor;  // "host:port"
  double reboot_at = 0;
  std::set<std::string> failed_before;
  int64_t lkg_before = 0;
  int64_t expected_zones = 0;
};

// The request of the last preview, parsed once from the page (or from a
// plan file) and kept as a value: apply plans exactly this, never the
// page's JSON read again.
struct PendingPlan {
  native_build::PlanRequest request;
  // Room id -> the room's name when the preview was made: a room the
  // platform registered anew under another id is found again by its name.
  std::map<int64_t, std::string> room_names;
};

class Session {
 public:
  // Serialises an apply on this session, from its re-read until it has
  // closed the link. Connect, disconnect and shutdown take it before they
  // close the link, so they never pull a link from under a running apply.
  std::recursive_mutex lock;

  const std::string host, user;
  // The page's proof that it connected this session: an unguessable text
  // made at connect, sent back by the page with every later call.
  const std::string token;
  // The processor as the replies name it: "host:port", the port dialled.
  const std::string processor;
  // The fingerprint of the host key shown at connect; set before publishing.
  std::string fingerprint;
  // A session on a local copy (a backup opened at the office): where the
  // documents came from. It has no link and is never written from. Set
  // before publishing.
  std::optional<controller::ConfigOrigin> copy;

  // Logs the adapter in (it opens nothing); its links come from `links`
  // with the console's greeting wait, its waits go by `clock`.
  Session(controller::LinkFactory& links, controller::Clock& clock, std::string host, std::string user,
          std::string_view password);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The processor as this session reaches it: the login, the session's link,
  // fresh links with the same login, the reboot. Its link only with `lock`
  // held, or before the session is published; open_another() and
  // issue_reboot() at any time.
  controller::Processor adapter;
  // A write journal left on the processor that writing must wait on (the
  // operator's decision, or the supplier): what the refusal says, in the
  // language of each page that asks; none when none. Only with `lock`
  // held, or before publishing.
  std::optional<common::Message> journal_block;
  // The journal settled at connect finished a write that the processor has
  // not been rebooted into: the page may ask for that reboot.
  bool reboot_offered = false;
  // Closes the adapter's link (file channel, then connection); the rest stays.
  void close() { adapter.close(); }

  // Fields read by requests running alongside an apply: each access copies
  // under a short internal lock, so readers see a whole value.
  std::shared_ptr<const Docs> docs() const;
  std::shared_ptr<const RawFiles> raw() const;
  void set_documents(Docs docs, RawFiles raw);
  std::optional<PendingPlan> pending() const;
  void set_pending(PendingPlan p);
  std::optional<json::Value> last_preview() const;
  void set_preview(PendingPlan pending, json::Value reply);

  std::atomic<double> reboot_at{0};
  // The zone count the followed reboot should bring up.
  std::atomic<int64_t> expected_zones{0};
  // Noted by apply before the reboot; read by status.
  std::set<std::string> failed_before() const;
  int64_t lkg_before() const;
  void set_snapshot_notes(std::set<std::string> failed, int64_t lkg);
  // Takes over the reboot another session of the same processor is
  // following, so a reconnect in the middle of it can still follow it.
  void follow_reboot_of(const Session& other);
  RebootNotes reboot_notes() const;
  void follow_reboot(const RebootNotes& notes);
  // The sheet last read for this session's page; keeping a new one replaces
  // it (a download still running keeps the old one until it ends) and
  // answers its number.
  KeptSheet sheet() const;
  int64_t keep_sheet(std::shared_ptr<const native_build::HandoverSheet> sheet);

 private:
  mutable std::mutex data_;
  std::shared_ptr<const Docs> docs_;
  std::shared_ptr<const RawFiles> raw_;
  std::optional<PendingPlan> pending_;
  std::optional<json::Value> last_preview_;
  std::set<std::string> failed_before_;
  int64_t lkg_before_ = 0;
  KeptSheet sheet_;
};

// The refusals of a call whose page no longer holds the session: another
// page holds the slot now, or nobody does (the session was dropped).
inline common::Message page_replaced() { return common::Message("webui.page_replaced"); }
inline common::Message page_dropped() { return common::Message("webui.page_dropped"); }
// The refusal of anything that reads or writes the processor itself while
// the page works on a copy.
inline common::Message copy_never_written() { return common::Message("webui.copy_never_written"); }

using controller::processor_address;

// Reads the four files in CLUSTER order, whole, through the file channel;
// nothing partial is returned.
std::pair<Docs, RawFiles> read_cluster(controller::SftpClient& sftp);

}  // namespace klimora::webui
