/*
 * Implements Session. Its constructor names the processor from the host and logs the adapter in.
 * Each accessor guards the page's shared state with the data_ mutex and hands back a copy or a
 * shared pointer, so a reader keeps a whole value even while an apply replaces it. The
 * reboot-following helpers copy the snapshot notes, the expected zone count and the reboot time
 * from another session or from kept RebootNotes. read_cluster returns only the documents and raw
 * bytes of a configuration read.
 */
#include "webui/session.h"

#include "controller/host_port.h"
#include "json/json.h"
#include "native_build/handover_sheet.h"
#include "webui/console.h"
#include "webui/secret.h"

namespace klimora::webui {

// Members are initialised in declaration order, and host comes before processor, so processor is
// built from the moved-in host. An empty host gives an empty processor.
Session::Session(controller::LinkFactory& links, controller::Clock& clock, std::string host_in, std::string user_in,
                 std::string_view password)
    : host(std::move(host_in)),
      user(std::move(user_in)),
      token(random_secret(24)),
      // A copy of unknown origin names no processor.
      processor(host.empty() ? std::string() : processor_address(host)),
      adapter(links, CONNECT_WAIT_S, "klimora", clock) {
  // The password goes only to this login and is never kept in a member of the session itself.
  adapter.login(host, user, password);
}

std::shared_ptr<const Docs> Session::docs() const {
  std::lock_guard<std::mutex> g(data_);
  return docs_;
}
std::shared_ptr<const RawFiles> Session::raw() const {
  std::lock_guard<std::mutex> g(data_);
  return raw_;
}
void Session::set_documents(Docs docs, RawFiles raw) {
  // Sizes are counted and both shared pointers are built outside the lock, so the lock covers only
  // the swap. A reader that still holds the old pointers keeps the old documents alive.
  docs.count_sizes();
  auto d = std::make_shared<const Docs>(std::move(docs));
  auto r = std::make_shared<const RawFiles>(std::move(raw));
  std::lock_guard<std::mutex> g(data_);
  docs_ = std::move(d);
  raw_ = std::move(r);
}
std::optional<PendingPlan> Session::pending() const {
  std::lock_guard<std::mutex> g(data_);
  return pending_;
}
void Session::set_pending(PendingPlan p) {
  std::lock_guard<std::mutex> g(data_);
  pending_ = std::move(p);
}
std::optional<json::Value> Session::last_preview() const {
  std::lock_guard<std::mutex> g(data_);
  return last_preview_;
}
// The plan and its reply are replaced under one lock, so a reader never sees the pending plan of
// one preview beside the reply of another.
void Session::set_preview(PendingPlan pending, json::Value reply) {
  std::lock_guard<std::mutex> g(data_);
  pending_ = std::move(pending);
  last_preview_ = std::move(reply);
}
KeptSheet Session::sheet() const {
  std::lock_guard<std::mutex> g(data_);
  return sheet_;
}
// Sheet numbers start at 1 and rise by one per kept sheet, leaving 0 to mean none. A download that
// still holds the previous pointer keeps that sheet alive.
int64_t Session::keep_sheet(std::shared_ptr<const native_build::HandoverSheet> sheet) {
  std::lock_guard<std::mutex> g(data_);
  sheet_ = KeptSheet{sheet_.number + 1, std::move(sheet)};
  return sheet_.number;
}
std::set<std::string> Session::failed_before() const {
  std::lock_guard<std::mutex> g(data_);
  return failed_before_;
}
int64_t Session::lkg_before() const {
  std::lock_guard<std::mutex> g(data_);
  return lkg_before_;
}
void Session::set_snapshot_notes(std::set<std::string> failed, int64_t lkg) {
  std::lock_guard<std::mutex> g(data_);
  failed_before_ = std::move(failed);
  lkg_before_ = lkg;
}

// The notes are read through the other session's getters, each under that session's own lock, and
// then stored under this session's lock, so the two locks are never held together.
void Session::follow_reboot_of(const Session& other) {
  set_snapshot_notes(other.failed_before(), other.lkg_before());
  expected_zones = other.expected_zones.load();
  reboot_at = other.reboot_at.load();
}

RebootNotes Session::reboot_notes() const {
  return {processor, reboot_at.load(), failed_before(), lkg_before(), expected_zones.load()};
}

void Session::follow_reboot(const RebootNotes& notes) {
  set_snapshot_notes(notes.failed_before, notes.lkg_before);
  expected_zones = notes.expected_zones;
  reboot_at = notes.reboot_at;
}

std::pair<Docs, RawFiles> read_cluster(controller::SftpClient& sftp) {
  controller::ConfigSet set = controller::read_config(sftp, {});
  return {std::move(set.docs), std::move(set.raw)};
}

}  // namespace klimora::webui
