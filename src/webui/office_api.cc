// Planning at the office, applying on site: a session on a local copy of a
// processor's documents (a backup any Klimora program wrote, or a folder
// holding the four documents), saving the previewed request as a plan file,
// and opening a plan file on the connected processor, compared with the
// documents it was made on. A copy is read only; nothing here writes a
// processor file or a local one (the page saves the plan file itself).
#include <string>
#include <vector>

#include "common/fail.h"
#include "common/local_time.h"
#include "common/files.h"
#include "common/process.h"
#include "common/wall_clock.h"
#include "common/text.h"
#include "common/version.h"
#include "controller/config_set.h"
#include "json/json.h"
#include "native_build/plan_file.h"
#include "webui/api.h"
#include "webui/request.h"
#include "webui/session.h"
#include "webui/views.h"

namespace klimora::webui {

using common::Fail;
using common::Message;

namespace {

// The longest folder path taken from the page.
constexpr size_t MAX_FOLDER_BYTES = 4096;

json::Value counts_json(const native_build::PlanCounts& c) {
  return json::Value(json::Object{{"zones", c.zones},
                                  {"added", c.added},
                                  {"existing", c.existing},
                                  {"changed", c.changed},
                                  {"on_machine", c.on_machine}});
}

int64_t summary_int(const json::Value& summary, std::string_view key) {
  const json::Value* v = summary.find(key);
  return v && v->is_int() ? v->as_int() : 0;
}

// The processor a session's documents are of: the copy's, or the connected one.
std::string processor_of(const Session& s) { return s.copy ? s.copy->processor : s.processor; }


}  // namespace

json::Value api_open_copy(Console& c, const json::Value& req) {
  const std::string folder = common::trim(text_member(req, "folder"));
  if (folder.empty()) throw Fail(Message("webui.need_folder"));
  if (folder.size() > MAX_FOLDER_BYTES) throw Fail(Message("webui.folder_too_long"));
  if (auto bad = common::unfit_name_char(folder))
    throw Fail(Message("webui.folder_control_char", {{"char", common::code_point_text(*bad)}}));

  controller::ConfigSet set = controller::read_config_folder(common::path_from_utf8(folder), json::Utf8Errors::Drop);
  if (auto bad = controller::document_problems(set.raw, set.docs, false); !bad.empty())
    throw Fail(Message("webui.copy_unfit", {{"problems", common::join(bad, Message("webui.semicolon").text())}}));

  // Opening a copy ends the page's connection, as a connect does.
  c.drop_session();
  auto sess = std::make_shared<Session>(c.links, c.clock, set.origin.processor, "", "");
  sess->copy = set.origin;
  sess->set_documents(std::move(set.docs), std::move(set.raw));
  auto docs = sess->docs();
  RoomPayload payload = room_payload(*docs);
  json::Value zone_assign;
  if (!zone_table(docs->climate).empty()) zone_assign = machine_zone_assign(*docs, payload.thermostats);
  // Two pages at once: the first to get here takes the slot, and the other
  // is told so, never given a token that is already dead.
  if (!c.publish_if(nullptr, sess)) throw Fail(page_replaced());
  if (c.current_session() != sess) throw Fail(page_replaced());

  const controller::ConfigOrigin& o = *sess->copy;
  json::Object out;
  out.set("host", o.processor);
  out.set("user", "");
  out.set("rooms", std::move(payload.rooms));
  out.set("zones", payload.thermostats);
  out.set("zone_assign", std::move(zone_assign));
  out.set("zone_names", json::Value());
  out.set("template_ok", common::find_shipped_file(c.settings.dirs, "templates/bacnet-native/template.json").has_value());
  out.set("processor", o.processor);
  out.set("session", sess->token);
  out.set("copy", json::Value(json::Object{
                      {"folder", o.folder}, {"time", o.time}, {"processor", o.processor}, {"layout", o.layout}}));
  return json::Value(std::move(out));
}

json::Value api_plan_save(Console& c, const json::Value& req) {
  auto sess = c.need_session(req);
  auto pending = sess->pending();
  auto preview = sess->last_preview();
  if (!pending || !preview) throw Fail(Message("webui.preview_before_plan"));
  const json::Value* summary = preview->find("summary");
  native_build::PlanFile plan;
  plan.version = KLIMORA_VERSION;
  plan.processor = processor_of(*sess);
  plan.made = common::local_time_now("%Y-%m-%d %H:%M:%S");
  plan.source = sess->copy ? Message("webui.plan_source_copy", {{"folder", sess->copy->folder}}).text()
                           : Message("webui.plan_source_processor", {{"processor", sess->processor}}).text();
  plan.base = controller::digests(*sess->raw());
  plan.request = pending->request;
  if (summary)
    plan.counts = {summary_int(*summary, "zones"), summary_int(*summary, "added"), summary_int(*summary, "existing"),
                   summary_int(*summary, "changed"), summary_int(*summary, "on_machine")};
  json::Object out;
  out.set("name", download_name(Message("webui.plan_file_prefix").text(),
                                plan.processor.empty() ? Message("webui.copy_word").text() : plan.processor, plan.made,
                                ".klimora-plan.json"));
  out.set("text", native_build::plan_file_text(plan));
  return json::Value(std::move(out));
}

json::Value api_plan_open(Console& c, const json::Value& req) {
  auto sess = c.need_session(req);
  const native_build::PlanFile plan = native_build::read_plan_file(text_member(req, "text"));
  if (auto refusal = native_build::other_processor_refusal(plan, processor_of(*sess))) throw Fail(*refusal);
  const std::vector<std::string> changed = controller::changed_files(plan.base, controller::digests(*sess->raw()));

  // The same request, planned on what this session holds now, through the
  // preview's own checks: a room that is gone is refused there.
  json::Value preview_req = plan.request.to_json();
  preview_req.as_object().set("session", *req.find("session"));
  json::Value reply = api_preview(c, preview_req);

  json::Object about;
  about.set("made", plan.made);
  about.set("source", plan.source);
  about.set("version", plan.version);
  about.set("same_base", changed.empty());
  json::Array names;
  for (const auto& n : changed) names.push_back(json::Value(n));
  about.set("changed", json::Value(std::move(names)));
  about.set("then", counts_json(plan.counts));
  if (const json::Value* summary = reply.find("summary"))
    about.set("now", counts_json({summary_int(*summary, "zones"), summary_int(*summary, "added"),
                                  summary_int(*summary, "existing"), summary_int(*summary, "changed"),
                                  summary_int(*summary, "on_machine")}));
  about.set("request", plan.request.to_json());
  reply.as_object().set("plan", json::Value(std::move(about)));
  return reply;
}

}  // namespace klimora::webui
