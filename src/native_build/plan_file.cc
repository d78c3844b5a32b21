/*
 * Turns a saved plan into compact JSON text and reads one back, checking each member's kind as it
 * goes. plan_file_text writes the format key, the texts, the base digests, the request (through
 * PlanRequest::to_json) and the counts. read_plan_file checks size, JSON, format key and format
 * number before reading the rest, handing the request to PlanRequest::from_json. zone_rooms and
 * room_ids derive from one request the room of each zone and the distinct rooms. Every malformed
 * member raises common::Fail with a message that names what is wrong.
 */
#include "native_build/plan_file.h"

#include <set>

#include "common/fail.h"
#include "json/json.h"

namespace klimora::native_build {

namespace {

using common::Fail;

// A plan file whose member is not of its kind, with what is wrong.
Fail damaged(common::Message what) {
  // Every member error is wrapped in the one plan_file_damaged message, with the specific fault
  // passed as "what".
  return Fail(common::Message("native.plan_file_damaged", {{"what", std::move(what)}}));
}
Fail damaged(std::string_view id, std::string_view key) {
  return damaged(common::Message(id, {{"key", std::string(key)}}));
}

// Absent and null are treated alike: with `required` false both give 0, so a file without some
// counts reads them as zero. A present member that is not an integer raises even when it is
// optional.
int64_t int_member(const json::Value& o, std::string_view key, bool required = true) {
  const json::Value* v = o.find(key);
  if (!v || v->is_null()) {
    if (required) throw damaged("native.plan_file_lacks", key);
    return 0;
  }
  if (!v->is_int()) throw damaged("native.plan_file_not_integer", key);
  return v->as_int();
}

// A missing or null text reads as an empty string, so version, processor, made, source and prefix
// may be absent without failing.
std::string text_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw damaged("native.plan_file_not_text", key);
  return std::string(v->as_string());
}

// Returns nullptr for absent or null; callers take that as "not given" and leave their optional
// empty.
const json::Array* list_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) throw damaged("native.plan_file_not_list", key);
  return &v->as_array();
}

}  // namespace

json::Value PlanRequest::to_json() const {
  json::Object o;
  o.set("zones", zones);
  json::Array r;
  for (const auto& e : rooms) r.push_back(json::Value(json::Object{{"id", e.id}, {"count", e.count}}));
  o.set("rooms", json::Value(std::move(r)));
  o.set("prefix", prefix);
  // Absent lists are written as null rather than left out, so the form always has the same keys;
  // from_json reads null back as absent.
  if (assign) {
    json::Array a;
    for (int64_t id : *assign) a.push_back(json::Value(id));
    o.set("assign", json::Value(std::move(a)));
  } else {
    o.set("assign", json::Value());
  }
  if (names) {
    json::Array a;
    for (const auto& n : *names) a.push_back(json::Value(n));
    o.set("names", json::Value(std::move(a)));
  } else {
    o.set("names", json::Value());
  }
  return json::Value(std::move(o));
}

PlanRequest PlanRequest::from_json(const json::Value& v) {
  if (!v.is_object()) throw damaged("native.plan_file_not_object", "request");
  PlanRequest out;
  out.zones = int_member(v, "zones");
  if (const json::Array* rooms = list_member(v, "rooms"))
    for (const json::Value& e : *rooms) {
      if (!e.is_object()) throw damaged(common::Message("native.plan_file_room_not_object"));
      out.rooms.push_back({int_member(e, "id"), int_member(e, "count")});
    }
  out.prefix = text_member(v, "prefix");
  if (const json::Array* a = list_member(v, "assign")) {
    // Emplaced before the loop, so an empty list stays a given, empty assign, which differs from
    // an absent one.
    out.assign.emplace();
    for (const json::Value& id : *a) {
      if (!id.is_int()) throw damaged(common::Message("native.plan_file_assign_not_integer"));
      out.assign->push_back(id.as_int());
    }
  }
  if (const json::Array* a = list_member(v, "names")) {
    out.names.emplace();
    for (const json::Value& n : *a) {
      if (!n.is_string()) throw damaged(common::Message("native.plan_file_name_not_text"));
      out.names->emplace_back(n.as_string());
    }
  }
  return out;
}

// A given `assign` is returned as it stands, with its length unchecked. Otherwise rooms fill in
// order, capped at `zones`: zones 5 with rooms {7,2},{9,4} gives 7,7,9,9,9. If the counts sum to
// less than `zones`, the result is shorter.
std::vector<int64_t> PlanRequest::zone_rooms() const {
  if (assign) return *assign;
  std::vector<int64_t> out;
  for (const auto& e : rooms)
    for (int64_t k = 0; k < e.count && static_cast<int64_t>(out.size()) < zones; ++k) out.push_back(e.id);
  return out;
}

std::vector<int64_t> PlanRequest::room_ids() const {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  // Ids from `rooms` come first, then any new ones from `assign`; the set drops repeats while
  // keeping first-seen order.
  for (const auto& e : rooms)
    if (seen.insert(e.id).second) out.push_back(e.id);
  if (assign)
    for (int64_t id : *assign)
      if (seen.insert(id).second) out.push_back(id);
  return out;
}

std::string plan_file_text(const PlanFile& plan) {
  json::Object o;
  o.set(PLAN_FORMAT_KEY, PLAN_FORMAT);
  o.set("version", plan.version);
  o.set("processor", plan.processor);
  o.set("made", plan.made);
  o.set("source", plan.source);
  json::Object base;
  for (const auto& [name, sha] : plan.base) base.set(name, sha);
  o.set("base", json::Value(std::move(base)));
  o.set("request", plan.request.to_json());
  const PlanCounts& c = plan.counts;
  o.set("counts", json::Value(json::Object{{"zones", c.zones},
                                           {"added", c.added},
                                           {"existing", c.existing},
                                           {"changed", c.changed},
                                           {"on_machine", c.on_machine}}));
  return json::dump_json(json::Value(std::move(o))) + "\n";
}

PlanFile read_plan_file(std::string_view bytes) {
  // The size is checked before parsing, so an oversized file is never parsed.
  if (bytes.size() > PLAN_FILE_MAX) throw Fail(common::Message("native.plan_file_too_large"));
  json::Value v;
  try {
    // Bad UTF-8 is replaced rather than rejected; only a JSON syntax error becomes "not JSON".
    v = json::parse_bytes(bytes, json::Utf8Errors::Replace);
  } catch (const json::ParseError&) {
    throw Fail(common::Message("native.plan_file_not_json"));
  }
  const json::Value* format = v.is_object() ? v.find(PLAN_FORMAT_KEY) : nullptr;
  // A non-object, a missing key, a non-integer or a format below 1 all mean "not a plan file".
  if (!format || !format->is_int() || format->as_int() < 1) throw Fail(common::Message("native.not_a_plan_file"));
  PlanFile out;
  // The version is read before the format comparison so the newer-version refusal can show it; an
  // empty version shows as unknown.
  out.version = text_member(v, "version");
  if (format->as_int() > PLAN_FORMAT)
    throw Fail(common::Message("native.plan_from_newer_version",
                               {{"version", out.version.empty() ? common::Message("native.unknown_version")
                                                                : common::Message::verbatim(out.version)}}));
  out.processor = text_member(v, "processor");
  out.made = text_member(v, "made");
  out.source = text_member(v, "source");
  const json::Value* base = v.find("base");
  // `base` is required and must be an object whose every value is text.
  if (!base || !base->is_object()) throw damaged("native.plan_file_lacks", "base");
  for (const auto& m : base->as_object()) {
    if (!m.value.is_string()) throw damaged("native.plan_file_base_not_text", m.key());
    out.base[std::string(m.key())] = std::string(m.value.as_string());
  }
  const json::Value* request = v.find("request");
  if (!request) throw damaged("native.plan_file_lacks", "request");
  out.request = PlanRequest::from_json(*request);
  // `counts` is optional: if it is missing or not an object, all counts stay zero.
  if (const json::Value* c = v.find("counts"); c && c->is_object()) {
    out.counts.zones = int_member(*c, "zones", false);
    out.counts.added = int_member(*c, "added", false);
    out.counts.existing = int_member(*c, "existing", false);
    out.counts.changed = int_member(*c, "changed", false);
    out.counts.on_machine = int_member(*c, "on_machine", false);
  }
  return out;
}

std::optional<common::Message> other_processor_refusal(const PlanFile& plan, const std::string& processor) {
  // Refuses only when both names are known and differ: "a:1" against "a:2" refuses, while an empty
  // name on either side passes.
  if (plan.processor.empty() || processor.empty() || plan.processor == processor) return std::nullopt;
  return common::Message("native.plan_for_other_processor", {{"planned", plan.processor}, {"connected", processor}});
}

common::Message counts_text(const PlanCounts& c) {
  return common::Message("native.plan_counts", {{"zones", c.zones},
                                                {"added", c.added},
                                                {"existing", c.existing},
                                                {"changed", c.changed},
                                                {"on_machine", c.on_machine}});
}

}  // namespace klimora::native_build
