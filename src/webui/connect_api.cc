// Connect, state and disconnect: opening the one session on a processor and
// showing the page where it stands.
#include <cstdio>

#include "common/app_dir.h"
#include "common/fail.h"
#include "common/secrets.h"
#include "common/text.h"
#include "controller/file_ops.h"
#include "controller/host_port.h"
#include "controller/ssh_link.h"
#include "json/json.h"
#include "webui/api.h"
#include "webui/request.h"
#include "webui/session.h"
#include "webui/views.h"

namespace klimora::webui {

using common::Fail;
using common::Message;

namespace {

// Whether the native template ships beside the program.
bool template_ok(const common::ProgramDirs& dirs) {
  return common::find_shipped_file(dirs, "templates/bacnet-native/template.json").has_value();
}

std::string address_of(const std::string& host) { return processor_address(host); }

// The longest host or user name taken: longer is no address or account.
constexpr size_t MAX_FIELD_BYTES = 256;

std::string port_of(const std::string& host) {
  try {
    return std::to_string(controller::parse_host_port(host).port);
  } catch (const std::exception&) {
    return "22";
  }
}

}  // namespace

json::Value api_connect(Console& c, const json::Value& req) {
  std::string host = common::trim(text_member(req, "host"));
  std::string user = common::trim(text_member(req, "user"));
  std::string password = text_member(req, "password");
  // The copy typed here is overwritten however the connect ends; the
  // session's adapter keeps its own.
  struct Wiped {
    std::string& secret;
    ~Wiped() { common::wipe(secret); }
  } wiped{password};
  if (host.empty()) throw Fail(Message("webui.need_host"));
  if (user.empty()) throw Fail(Message("webui.need_user"));
  if (password.empty()) throw Fail(Message("webui.need_password"));
  if (auto bad = common::unfit_name_char(host))
    throw Fail(Message("webui.host_control_char", {{"char", common::code_point_text(*bad)}}));
  if (auto bad = common::unfit_name_char(user))
    throw Fail(Message("webui.user_control_char", {{"char", common::code_point_text(*bad)}}));
  // A user name inside the host ("admin@10.0.0.9") would be taken by the SSH
  // library over the one typed, and the processor recorded under a second
  // name, trusted afresh on first use.
  if (host.find('@') != std::string::npos) throw Fail(Message("webui.host_has_at"));
  if (host.size() > MAX_FIELD_BYTES) throw Fail(Message("webui.host_too_long"));
  if (user.size() > MAX_FIELD_BYTES) throw Fail(Message("webui.user_too_long"));

  // Dropping the old session waits for an apply it is running.
  auto old = c.current_session();
  c.drop_session();
  auto sess = std::make_shared<Session>(c.links, c.clock, host, user, password);

  try {
    sess->fingerprint = sess->adapter.connect().fingerprint();
  } catch (const controller::LinkError& e) {
    if (e.is_auth()) throw Fail(Message("webui.auth_failed"));
    if (e.is_timeout()) {
      std::string h = host;
      try {
        h = controller::parse_host_port(host).host;
      } catch (const std::exception&) {
      }
      throw Fail(Message("webui.connect_timeout", {{"host", h}, {"port", port_of(host)}}));
    }
    throw Fail(Message("webui.unreachable", {{"address", address_of(host)}, {"cause", e.what()}}));
  }

  try {
    sess->adapter.open_files();
  } catch (const std::exception& e) {
    sess->close();
    throw Fail(Message("webui.read_failed", {{"cause", e.what()}}));
  }
  // A write whose writer died is finished or put back before anything is
  // read, and the temporary copies a cut write left beside the documents go.
  controller::Settlement settled;
  try {
    // A journal another program of this computer is writing under is its own.
    if (!controller::writer_elsewhere(c.settings.dirs.app, host)) settled = sess->adapter.settle();
  } catch (const std::exception& e) {
    sess->close();
    throw Fail(Message("webui.settle_failed", {{"cause", e.what()}}));
  }
  if (controller::blocks_writing(settled)) sess->journal_block = controller::settlement_message(settled);
  sess->reboot_offered = settled.outcome == controller::Settled::Finished;
  try {
    auto [docs, raw] = read_cluster(sess->adapter.files());
    if (auto bad = cluster_problems(raw, docs, false); !bad.empty())
      throw Fail(Message("webui.documents_unfit", {{"problems", common::join(bad, Message("webui.semicolon").text())}}));
    sess->set_documents(std::move(docs), std::move(raw));
  } catch (const Fail&) {
    sess->close();
    throw;
  } catch (const json::ParseError& e) {
    sess->close();
    throw Fail(Message("webui.connected_not_json", {{"line", e.line}, {"column", e.column}}));
  } catch (const std::exception& e) {
    sess->close();
    throw Fail(Message("webui.read_failed", {{"cause", e.what()}}));
  }

  auto docs = sess->docs();
  RoomPayload payload;
  json::Value zone_assign;
  try {
    payload = room_payload(*docs);
    if (!zone_table(docs->climate).empty()) zone_assign = machine_zone_assign(*docs, payload.thermostats);
  } catch (...) {
    sess->close();
    throw;
  }
  // A reconnect to the processor whose reboot the old session follows keeps
  // following it: the page would otherwise lose the reboot it just caused.
  // So does a connect after a disconnect that came during the reboot.
  std::optional<RebootNotes> notes;
  if (old && old->reboot_at.load() > 0)
    notes = old->reboot_notes();
  else
    notes = c.dropped_reboot();
  if (notes && notes->processor == sess->processor && c.clock.epoch() - notes->reboot_at < c.settings.stale_after_s)
    sess->follow_reboot(*notes);
  // Two pages connecting at once: the first to get here takes the slot, and
  // the other is told so, never given a token that is already dead.
  if (!c.publish_if(nullptr, sess)) {
    sess->close();
    throw Fail(page_replaced());
  }
  // A connect that began after this one took the slot may have dropped it.
  if (c.current_session() != sess) throw Fail(page_replaced());

  json::Object out;
  out.set("host", host);
  out.set("user", user);
  out.set("rooms", std::move(payload.rooms));
  out.set("zones", payload.thermostats);
  out.set("zone_assign", std::move(zone_assign));
  out.set("zone_names", json::Value());
  out.set("template_ok", template_ok(c.settings.dirs));
  out.set("processor", sess->processor);
  out.set("session", sess->token);
  out.set("journal", journal_reply(settled));
  return json::Value(std::move(out));
}

json::Value api_state(Console& c, const json::Value& req) {
  json::Object out;
  auto sess = c.page_session(req);
  auto docs = sess ? sess->docs() : nullptr;
  if (!docs) {
    out.set("connected", false);
    return json::Value(std::move(out));
  }
  RoomPayload payload = room_payload(*docs);
  auto pending = sess->pending();
  const json::Value form = pending ? pending->request.to_json() : json::Value();
  auto preview = sess->last_preview();
  const json::Value* p_rooms = pending ? form.find("rooms") : nullptr;
  const json::Value* p_assign = pending ? form.find("assign") : nullptr;
  const json::Value* p_names = pending ? form.find("names") : nullptr;

  out.set("connected", true);
  out.set("host", sess->host);
  out.set("user", sess->user);
  out.set("rooms", std::move(payload.rooms));
  out.set("zones", payload.thermostats);
  out.set("rebooting", sess->reboot_at.load() > 0);
  out.set("preview", preview ? *preview : json::Value());
  out.set("allocation", p_rooms ? *p_rooms : json::Value());
  if (p_assign && p_assign->is_array())
    out.set("zone_assign", *p_assign);
  else
    out.set("zone_assign", machine_zone_assign(*docs, payload.thermostats));
  out.set("zone_names", p_names ? *p_names : json::Value());
  if (sess->copy)
    out.set("copy", json::Value(json::Object{{"folder", sess->copy->folder},
                                             {"time", sess->copy->time},
                                             {"processor", sess->copy->processor},
                                             {"layout", sess->copy->layout}}));
  return json::Value(std::move(out));
}

json::Value api_disconnect(Console& c, const json::Value& req) {
  // Only the page's own session: a page without one leaves another page's
  // session alone.
  if (auto sess = c.page_session(req)) c.drop_session_if(sess);
  json::Object out;
  out.set("connected", false);
  return json::Value(std::move(out));
}

}  // namespace klimora::webui
