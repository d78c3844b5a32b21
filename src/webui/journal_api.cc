// A write journal found at connect, from the page: the operator's decision
// on one whose files someone changed since its writer died, and the reboot
// into a configuration whose write the connect finished.
//
// Nothing here writes a file the journal does not name, and the reboot is
// only sent where the connect found every file new.
#include <mutex>

#include "common/fail.h"
#include "common/text.h"
#include "controller/journal.h"
#include "webui/api.h"
#include "webui/documents.h"
#include "webui/request.h"
#include "webui/session.h"
#include "webui/views.h"
#include "webui/write_road.h"

namespace klimora::webui {

using common::Fail;
using common::Message;

namespace {

const char* outcome_name(controller::Settled s) {
  switch (s) {
    case controller::Settled::None: return "none";
    case controller::Settled::Finished: return "finished";
    case controller::Settled::PutBack: return "put_back";
    case controller::Settled::Kept: return "kept";
    case controller::Settled::Conflict: return "conflict";
    case controller::Settled::Refused: return "refused";
  }
  return "none";
}

json::Value names(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& n : list) a.push_back(json::Value(n));
  return json::Value(std::move(a));
}

// The session's link, held under its lock, for a request that may change
// the processor.
controller::SftpClient& writing_link(Console& c, const std::shared_ptr<Session>& sess) {
  if (!sess->adapter.is_open()) {
    if (sess->reboot_at.load() > 0) throw Fail(Message("webui.rebooted_reconnect"));
    throw Fail(Message("webui.disconnected_nothing_changed"));
  }
  if (c.current_session() != sess) throw Fail(Message("webui.session_changed_nothing_changed"));
  return sess->adapter.files();
}

}  // namespace

json::Value journal_reply(const controller::Settlement& settled) {
  if (settled.outcome == controller::Settled::None) return json::Value();
  json::Object out;
  out.set("outcome", outcome_name(settled.outcome));
  out.set("text", controller::settlement_text(settled));
  out.set("put_back", names(settled.put_back));
  out.set("others", names(settled.others));
  out.set("choose", settled.outcome == controller::Settled::Conflict);
  out.set("reboot", settled.outcome == controller::Settled::Finished);
  out.set("blocked", controller::blocks_writing(settled));
  return json::Value(std::move(out));
}

json::Value api_journal(Console& c, const json::Value& req) {
  auto sess = c.need_live_session(req);
  const std::string action = common::trim(text_member(req, "action"));
  controller::JournalChoice choice;
  if (action == "put_back")
    choice = controller::JournalChoice::PutBack;
  else if (action == "keep")
    choice = controller::JournalChoice::Keep;
  else
    throw Fail(Message("webui.journal_choose"));

  std::unique_lock<std::recursive_mutex> held(sess->lock);
  controller::SftpClient& sftp = writing_link(c, sess);
  if (!sess->journal_block) throw Fail(Message("webui.no_journal_waiting"));
  const controller::Settlement settled = controller::settle_journal(sftp, choice);
  sess->journal_block.reset();
  if (controller::blocks_writing(settled)) sess->journal_block = controller::settlement_message(settled);
  sess->reboot_offered = false;
  // The files may have changed: the page's rooms and zones are read anew.
  auto [docs, raw] = read_cluster(sftp);
  sess->set_documents(std::move(docs), std::move(raw));
  auto now = sess->docs();
  RoomPayload payload = room_payload(*now);

  json::Object out;
  out.set("journal", journal_reply(settled));
  out.set("rooms", std::move(payload.rooms));
  out.set("zones", payload.thermostats);
  out.set("zone_assign", machine_zone_assign(*now, payload.thermostats));
  return json::Value(std::move(out));
}

json::Value api_reboot(Console& c, const json::Value& req) {
  auto sess = c.need_live_session(req);
  std::unique_lock<std::recursive_mutex> held(sess->lock);
  controller::SftpClient& sftp = writing_link(c, sess);
  if (!sess->reboot_offered) throw Fail(Message("webui.no_reboot_waiting"));
  sess->reboot_offered = false;
  const int64_t zones = room_payload(*sess->docs()).thermostats;
  RebootOutcome reboot = reboot_after_write(c, *sess, sftp, held, zones);
  json::Object out;
  out.set("zones", zones);
  out.set("reboot_at", reboot.reboot_at);
  out.set("rebooted", reboot.rebooted);
  return json::Value(std::move(out));
}

}  // namespace klimora::webui
