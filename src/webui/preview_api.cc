// Preview: check the operator's request, plan it on copies of the session's
// documents and show rows, problems and sizes. Nothing is written anywhere.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/checked.h"
#include "common/fail.h"
#include "common/text.h"
#include "json/json.h"
#include "controller/zone_count.h"
#include "controller/file_ops.h"
#include "controller/zone_lookup.h"
#include "native_build/plan_error.h"
#include "webui/api.h"
#include "webui/generate.h"
#include "webui/request.h"
#include "webui/session.h"
#include "webui/views.h"

namespace klimora::webui {

using common::Fail;
using common::Message;

namespace {

// Each zone name is trimmed and then cut to this many characters before its characters are
// checked, so a longer name is shortened rather than refused.
constexpr size_t NAME_MAX_CHARS = 48;

// Room display names of a Locations.json, through clean_name.
std::map<int64_t, std::string> display_names(const json::Value& locations) {
  // Keyed by room id, so the summary and rows look a name up by id; if an id came twice, the later
  // room's name would win.
  std::map<int64_t, std::string> out;
  for (const auto& [id, name] : live_rooms(locations)) out[id] = clean_name(name, id);
  return out;
}

// A whole number too large for 64 bits, as typed (a big integer, a text of
// digits, a huge double); nothing for anything else.
std::optional<std::string> huge_whole(const json::Value& v) {
  // A JSON integer that does not fit in 64 bits is given back as its own digits, so a refusal can
  // quote exactly what was typed.
  if (v.is_integer() && !v.is_int()) return std::string(v.big_int_text());
  // A finite double at or above 9e18 in size counts as huge and is given back as its JSON text.
  if (v.is_double() && std::isfinite(v.as_double()) && std::fabs(v.as_double()) >= 9e18) return json::dump_json(v);
  if (v.is_string()) {
    std::string t = common::trim(v.as_string());
    std::string_view digits = t;
    // The sign is dropped only for the digit test; the returned text keeps it, which is why
    // callers look at its first character for '-'. For example, " -99999999999999999999 " gives
    // "-99999999999999999999".
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (common::all_digits(digits) && !whole_number(v)) return t;
  }
  return std::nullopt;
}

// The damaged-file problems of one reading of the processor. The bytes do not
// change until the documents are read again, so each reading is checked once
// rather than on every preview.
json::Array damaged_problems(const std::shared_ptr<const RawFiles>& raw) {
  // One cache shared by every session and worker thread, under its own mutex. The weak_ptr does
  // not keep an old reading's bytes alive, and an expired one always forces a new check.
  static std::mutex guard;
  static std::weak_ptr<const RawFiles> checked;
  static json::Array found;
  std::lock_guard<std::mutex> g(guard);
  // Two pointers are the same reading only when neither owner_before the other, that is, when they
  // share ownership. The address they point at is not compared.
  const bool same = !checked.expired() && !checked.owner_before(raw) && !raw.owner_before(checked);
  if (!same) {
    found = json::Array();
    // Files are checked in CLUSTER's order; a file the reading lacks is skipped.
    for (const auto& f : CLUSTER)
      if (auto it = raw->find(f.name); it != raw->end())
        if (auto damaged = controller::damaged_file_problem(f.name, it->second)) found.push_back(json::Value(*damaged));
    checked = raw;
  }
  // The array is returned by value, so the caller may add plan problems to it without touching the
  // cache.
  return found;
}

// A count is a whole number: a fraction, or a number beyond any count
// (1e400), is refused as what it is rather than cut to something the
// operator did not ask for. `what_id` names the count in the refusal.
void refuse_unfit_count(const json::Value& v, const char* what_id) {
  // Only a double, or a text that reads in full as a number, can be refused here. Integers,
  // whole-number texts and huge digit texts go on to the caller's checks, and a text stod cannot
  // read is left alone. For example, "2.5" is refused as not whole, while "3.0" passes.
  std::optional<double> d;
  if (v.is_double()) d = v.as_double();
  if (v.is_string()) {
    std::string t = common::trim(v.as_string());
    if (!t.empty() && !whole_number(v) && !huge_whole(v)) {
      try {
        size_t used = 0;
        double parsed = std::stod(t, &used);
        if (used == t.size()) d = parsed;
      } catch (const std::exception&) {
      }
    }
  }
  if (!d) return;
  if (!std::isfinite(*d)) throw Fail(Message("webui.count_out_of_range", {{"what", Message(what_id)}}));
  if (*d != std::trunc(*d))
    throw Fail(Message("webui.count_not_whole",
                       {{"what", Message(what_id)},
                        {"typed", v.is_string() ? common::trim(v.as_string()) : json::dump_json(v)}}));
}

// A room id of the per-zone list: a whole number, as a room's id in the
// list of rooms must be; a fraction is refused, never cut to another room.
int64_t room_id_of(const json::Value& v) {
  // A double is taken only when it equals the returned id exactly, so 3.0 gives room 3, and any
  // other double is refused with the value as typed.
  auto id = whole_number(v);
  if (!id || (v.is_double() && static_cast<double>(*id) != v.as_double()))
    throw Fail(Message("webui.room_id_not_whole", {{"typed", json::dump_json(v)}}));
  return *id;
}

}  // namespace

// Checks the zone count, then the names and either the per-zone rooms or the per-room counts, then
// plans with generate. It builds rows, problems and file sizes from the plan and stores the typed
// request with the reply in the session. api_plan_open sends a plan file's request through here as
// well.
json::Value api_preview(Console& c, const json::Value& req) {
  auto sess = c.need_session(req);
  auto docs = sess->docs();

  const json::Value* zv = req.find("zones");
  // An unfit count is refused before anything else reads it. A missing or unreadable zones value
  // becomes 0 and is refused as not positive.
  if (zv) refuse_unfit_count(*zv, "webui.zones_to_add");
  int64_t n = zv ? whole_number(*zv).value_or(0) : 0;
  // A huge positive count is refused as too many zones, quoting its text. A huge negative count
  // falls through as 0 and is refused as not positive.
  if (auto huge = zv ? huge_whole(*zv) : std::nullopt; huge && (*huge)[0] != '-')
    throw Fail(controller::too_many_zones(*huge));
  if (n <= 0) throw Fail(controller::zones_not_positive());
  if (n > controller::MAX_ZONES) throw Fail(controller::too_many_zones(std::to_string(n)));

  const json::Array* names_in = list_member(req, "names");
  const json::Array* assign_in = list_member(req, "assign");
  json::Value names;  // null: no names
  if (names_in) {
    // Names are accepted only together with a per-zone room list.
    if (!assign_in) throw Fail(Message("webui.names_without_assign"));
    if (static_cast<int64_t>(names_in->size()) != n)
      throw Fail(Message("webui.names_count", {{"given", names_in->size()}, {"zones", n}}));
    json::Array cleaned;
    bool any = false;
    int64_t k = 0;
    for (const json::Value& v : *names_in) {
      ++k;
      // A null name becomes empty, and a name that is not a string is taken as its JSON text.
      std::string t = v.is_null() ? "" : v.is_string() ? std::string(v.as_string()) : json::dump_json(v);
      t = common::first_chars(common::trim(t), NAME_MAX_CHARS);
      if (auto bad = common::unfit_name_char(t))
        throw Fail(Message("webui.name_control_char", {{"k", k}, {"char", common::code_point_text(*bad)}}));
      any = any || !t.empty();
      cleaned.push_back(json::Value(t));
    }
    // When every name is empty after trimming, names stays null, as if none had been sent.
    if (any) names = json::Value(std::move(cleaned));
  }

  json::Value rooms = json::Value::array();
  json::Value assign;  // null: no per-zone rooms
  if (assign_in) {
    if (static_cast<int64_t>(assign_in->size()) != n)
      throw Fail(Message("webui.assign_count", {{"given", assign_in->size()}, {"zones", n}}));
    // Every zone must have a room; the refusal says how many were left without one.
    int64_t nulls = std::count_if(assign_in->begin(), assign_in->end(), [](const json::Value& v) { return v.is_null(); });
    if (nulls > 0) throw Fail(Message("webui.unassigned", {{"count", nulls}}));
    json::Array ids;
    std::vector<int64_t> order;
    std::map<int64_t, int64_t> tally;
    for (const json::Value& v : *assign_in) {
      int64_t id = room_id_of(v);
      ids.push_back(json::Value(id));
      // Per-room counts are derived in first-seen order. For example, assign [5,7,5] gives rooms
      // [{id 5, count 2}, {id 7, count 1}].
      if (tally[id]++ == 0) order.push_back(id);
    }
    for (int64_t id : order) {
      json::Object e;
      e.set("id", id);
      e.set("count", tally[id]);
      rooms.as_array().push_back(json::Value(std::move(e)));
    }
    assign = json::Value(std::move(ids));
  } else {
    // A rooms value that is not an array leaves the list empty, so the sum is 0 and differs from
    // any positive n.
    if (const json::Value* r = req.find("rooms"); r && r->is_array()) rooms = *r;
    // Added up with the overflow checked; a negative count is refused on its
    // own, since it could make a wrong list add up.
    int64_t sum = 0;
    bool beyond = false;
    for (const json::Value& e : rooms.as_array()) {
      const json::Value* c = e.find("count");
      // An entry without a count adds nothing.
      if (!c) continue;
      refuse_unfit_count(*c, "webui.count_per_room");
      if (auto huge = huge_whole(*c)) {
        if ((*huge)[0] == '-') throw Fail(Message("webui.count_negative", {{"typed", *huge}}));
        beyond = true;
        // The loop goes on after a huge count, so a negative count later in the list is still
        // refused before the overflow refusal.
        continue;
      }
      int64_t count = whole_number(*c).value_or(0);
      if (count < 0) throw Fail(Message("webui.count_negative", {{"typed", count}}));
      if (auto more = common::checked_add(sum, count))
        sum = *more;
      else
        beyond = true;
    }
    if (beyond)
      throw Fail(Message("webui.counts_overflow", {{"max", INT64_MAX}, {"zones", n}}));
    // For example, counts 2 and 3 pass for 5 zones but are refused for 6.
    if (sum != n) throw Fail(Message("common.counts_sum", {{"sum", sum}, {"zones", n}}));
  }

  std::set<int64_t> wids = whole_ids(*docs);
  size_t room_count = controller::room_table(docs->climate, docs->locations).size();
  // This check runs only when whole_ids is not empty and there are more rooms than ids in it. Any
  // entry giving a positive count to one of those ids is then refused.
  if (!wids.empty() && room_count > wids.size()) {
    for (const json::Value& e : rooms.as_array()) {
      const json::Value* id = e.find("id");
      const json::Value* c = e.find("count");
      // A missing or unreadable id becomes INT64_MIN for this lookup.
      int64_t rid = id ? whole_number(*id).value_or(INT64_MIN) : INT64_MIN;
      int64_t cnt = c ? whole_number(*c).value_or(0) : 0;
      if (wids.count(rid) && cnt > 0)
        throw Fail(Message("webui.whole_house", {{"count", cnt}}));
    }
  }

  std::string prefix = common::trim(text_member(req, "prefix"));
  if (auto bad = common::unfit_name_char(prefix))
    throw Fail(Message("webui.prefix_control_char", {{"char", common::code_point_text(*bad)}}));
  // assign is either null or the whole-number ids, and names is either null or n strings, as
  // checked above.
  native_build::NativePlan plan = generate(c.settings.dirs, *docs, n, rooms, prefix, assign, names);

  // The rows show names as cleaned from the planned Locations.json, while room_names keeps the
  // current names as they stand.
  auto planned_names = display_names(plan.locations);
  std::map<int64_t, std::string> current_names;
  for (const auto& [id, name] : live_rooms(docs->locations)) current_names[id] = name;
  // The request as the planner took it, typed once: apply plans this value.
  PendingPlan pending;
  pending.request.zones = n;
  for (const json::Value& e : rooms.as_array()) {
    const json::Value* id = e.find("id");
    const json::Value* c = e.find("count");
    pending.request.rooms.push_back(
        {id ? whole_number(*id).value_or(0) : 0, c ? whole_number(*c).value_or(0) : 0});
  }
  pending.request.prefix = prefix;
  if (assign.is_array()) {
    pending.request.assign.emplace();
    for (const json::Value& id : assign.as_array()) pending.request.assign->push_back(id.as_int());
  }
  if (names.is_array()) {
    pending.request.names.emplace();
    for (const json::Value& t : names.as_array()) pending.request.names->emplace_back(t.as_string());
  }
  auto note_room = [&](const json::Value& idv) {
    auto id = whole_number(idv);
    if (!id) return;
    auto it = current_names.find(*id);
    // A room the current documents lack is recorded with an empty name.
    pending.room_names[*id] = it == current_names.end() ? std::string() : it->second;
  };
  for (const json::Value& e : rooms.as_array())
    if (const json::Value* id = e.find("id")) note_room(*id);
  if (assign.is_array())
    for (const json::Value& id : assign.as_array()) note_room(id);

  json::Array problems;
  // The cached damaged-file problems come first, then the planner's own problems.
  if (auto raw_now = sess->raw()) problems = damaged_problems(raw_now);
  for (const auto& p : plan.problems) problems.push_back(json::Value(p.text()));


  json::Array rows;
  std::map<int64_t, int64_t> per_room;
  std::map<int64_t, std::string> per_room_name;
  for (const auto& r : plan.plan) {
    auto it = planned_names.find(r.room_id);
    // A room missing from the planned names shows the planner's room_name.
    std::string room = it != planned_names.end() ? it->second : r.room_name;
    json::Object row;
    row.set("zone", r.zone);
    row.set("room", room);
    row.set("room_id", r.room_id);
    row.set("name", r.name);
    row.set("dev_id", r.dev_id);
    row.set("load_id", r.load_id ? json::Value(*r.load_id) : json::Value());
    row.set("instance", r.instance);
    // The row's objects are given as the first and first+6 of its range.
    row.set("objects", json::Value(json::Array{json::Value(r.object_base), json::Value(r.object_base + 6)}));
    row.set("exists", r.exists);
    row.set("moved", r.moved);
    row.set("renamed", r.renamed);
    row.set("old_room", r.old_room);
    row.set("old_name", r.old_name);
    rows.push_back(json::Value(std::move(row)));
    ++per_room[r.room_id];
    // A room without a planned name is summarised under its id's digits.
    per_room_name[r.room_id] = it != planned_names.end() ? it->second : std::to_string(r.room_id);
  }

  json::Array room_summary;
  // per_room is an ordered map, so the room summary lists rooms by ascending id.
  for (const auto& [id, count] : per_room) {
    json::Object e;
    e.set("id", id);
    e.set("name", per_room_name[id]);
    e.set("count", count);
    room_summary.push_back(json::Value(std::move(e)));
  }
  auto raw = sess->raw();
  json::Object sizes;
  // The order of this array must match CLUSTER's indices, since written_size and the file names
  // are paired by i.
  const json::Value* planned[] = {&plan.climate, &plan.devices, &plan.system, &plan.locations};
  for (size_t i = 0; i < CLUSTER.size(); ++i) {
    auto it = raw ? raw->find(CLUSTER[i].name) : RawFiles::const_iterator();
    // The old size is 0 when there is no reading or the file was absent from it. Each size is
    // given as [old, new].
    int64_t old_size = raw && it != raw->end() ? static_cast<int64_t>(it->second.size()) : 0;
    int64_t new_size = static_cast<int64_t>(docs->written_size(i, *planned[i]));
    sizes.set(CLUSTER[i].key, json::Value(json::Array{json::Value(old_size), json::Value(new_size)}));
  }
  json::Object summary;
  summary.set("zones", n);
  summary.set("added", plan.added);
  // Rows already in the documents: every planned row minus the ones added.
  summary.set("existing", static_cast<int64_t>(plan.plan.size()) - plan.added);
  summary.set("changed", plan.changed);
  summary.set("on_machine", plan.total);
  summary.set("rooms", json::Value(std::move(room_summary)));
  summary.set("sizes", json::Value(std::move(sizes)));

  json::Object out;
  out.set("rows", json::Value(std::move(rows)));
  out.set("problems", json::Value(std::move(problems)));
  out.set("added", plan.added);
  out.set("summary", json::Value(std::move(summary)));
  json::Value reply(std::move(out));

  // The pending request is what an apply writes: it is not replaced while
  // an apply is working from it.
  {
    std::lock_guard<std::recursive_mutex> g(sess->lock);
    // The request and its reply are stored in one call, and api_plan_save later reads both.
    sess->set_preview(std::move(pending), reply);
  }
  return reply;
}

}  // namespace klimora::webui
