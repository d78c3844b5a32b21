/*
 * Checks the exact text of the empty schedule in both forms, the file names, the renumbering of
 * template events, and the native rule for choosing loads. Table cases run under SCOPED_TRACE so
 * that a failure names its case. The helpers build templates whose events carry fixed "$id" values
 * and an extra member, so the tests can check that what renumbering should not touch survives.
 */
#include "controller/schedules.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace klimora::controller {
namespace {

// Written out as literals instead of using the header constants, so that any change to those
// constants fails these tests.
const std::string DICT_TYPE =
    "System.Collections.Generic.Dictionary`2[[System.Int32, mscorlib],"
    "[Crestron.Seawolf.SerializableClimateSchedulerEvent, Crestron.Seawolf]], mscorlib";
const std::string ROOT_TYPE = "Crestron.Seawolf.ClimateSchedulerSerializationTarget, Crestron.Seawolf";

// Compact form: no space after ':' or ',', and members in insertion order.
TEST(ScheduleBlob, NativeEmptyScheduleIsCompact) {
  EXPECT_EQ(schedule_blob(52045),
            "{\"$id\":\"1\",\"$type\":\"" + ROOT_TYPE +
                "\",\"associatedLoadID\":52045,\"fileVersion\":null,\"scheduledEvents\":{\"$id\":\"2\",\"$type\":\"" +
                DICT_TYPE + "\"},\"SchemaVersion\":1}");
}

// The same document in spaced form, with ": " and ", " separators.
TEST(ScheduleBlob, CloneEmptyScheduleIsSpaced) {
  EXPECT_EQ(schedule_blob(52045, std::nullopt),
            "{\"$id\": \"1\", \"$type\": \"" + ROOT_TYPE +
                "\", \"associatedLoadID\": 52045, \"fileVersion\": null, \"scheduledEvents\": {\"$id\": \"2\", "
                "\"$type\": \"" +
                DICT_TYPE + "\"}, \"SchemaVersion\": 1}");
}

TEST(ScheduleBlob, FileNamesAndPaths) {
  EXPECT_EQ(schedule_file_name(52045), "ClimateScheduler_52045.dat");
  EXPECT_EQ(schedule_path(52045), "/user/Data/ClimateSchedules/ClimateScheduler_52045.dat");
  // The dir argument replaces SCHEDULE_DIR, and a negative id is kept verbatim.
  EXPECT_EQ(schedule_path(-3, "/x"), "/x/ClimateScheduler_-3.dat");
}

// The ID is passed apart from the key, so cases can make keys and IDs disagree. "$id" is passed so
// the test can confirm it is not renumbered.
json::Value event(int64_t id, const std::string& tag, const std::string& dollar_id) {
  json::Object o;
  o.set("$id", json::Value(dollar_id));
  o.set("ID", json::Value(id));
  o.set("name", json::Value(tag));
  o.set("setpoint", json::Value(21.5));
  return json::Value(std::move(o));
}

// "extra" follows SchemaVersion to check that unknown members are kept in place.
json::Value tmpl_with(int64_t load, const std::vector<std::pair<std::string, json::Value>>& events) {
  json::Object ev;
  ev.set("$id", json::Value("2"));
  ev.set("$type", json::Value(DICT_TYPE));
  for (const auto& [k, v] : events) ev.set(k, v);
  json::Object doc;
  doc.set("$id", json::Value("1"));
  doc.set("$type", json::Value(ROOT_TYPE));
  doc.set("associatedLoadID", json::Value(load));
  doc.set("fileVersion", json::Value());
  doc.set("scheduledEvents", json::Value(std::move(ev)));
  doc.set("SchemaVersion", json::Value(1));
  doc.set("extra", json::Value("kept"));
  return json::Value(std::move(doc));
}

// (key, ID, name) of the events, in order.
std::vector<std::tuple<std::string, int64_t, std::string>> events_of(const json::Value& doc) {
  // Assumes every non-'$' event has "ID" and "name", which holds only for templates built with
  // event().
  std::vector<std::tuple<std::string, int64_t, std::string>> out;
  for (const auto& m : doc.find("scheduledEvents")->as_object()) {
    if (m.key()[0] == '$') continue;
    out.emplace_back(std::string(m.key()), m.value.find("ID")->as_int(),
                     std::string(m.value.find("name")->as_string()));
  }
  return out;
}

// Overlap cases: for load 51 the new keys "52" and "53" equal the old ones. In reverse order
// "53"(a) becomes "52", which shows that numbering follows iteration order. The "x" key shows that
// non-numeric keys are renumbered too.
TEST(RenumberSchedule, Cases) {
  using Events = std::vector<std::tuple<std::string, int64_t, std::string>>;
  struct Case {
    const char* name;
    int64_t from_load;
    std::vector<std::pair<std::string, json::Value>> events;
    int64_t to_load;
    Events want;
  };
  const std::vector<Case> cases = {
      {"plain", 500, {{"501", event(501, "a", "3")}, {"502", event(502, "b", "4")}}, 800,
       {{"801", 801, "a"}, {"802", 802, "b"}}},
      {"keys overlap the new numbers", 50, {{"52", event(52, "a", "3")}, {"53", event(53, "b", "4")}}, 51,
       {{"52", 52, "a"}, {"53", 53, "b"}}},
      {"overlap in reverse order", 50, {{"53", event(53, "a", "3")}, {"52", event(52, "b", "4")}}, 51,
       {{"52", 52, "a"}, {"53", 53, "b"}}},
      {"keys that are not the events' ids", 7, {{"900", event(1, "a", "3")}, {"17", event(2, "b", "4")},
                                                {"x", event(3, "c", "5")}}, 100,
       {{"101", 101, "a"}, {"102", 102, "b"}, {"103", 103, "c"}}},
      {"no events", 500, {}, 800, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value t = tmpl_with(c.from_load, c.events);
    json::Value out = renumber_schedule(t, c.to_load);
    EXPECT_EQ(out.find("associatedLoadID")->as_int(), c.to_load);
    EXPECT_EQ(events_of(out), c.want);
    // metadata first, other members and the events' own $id untouched
    const auto& ev = out.find("scheduledEvents")->as_object();
    // The metadata keys must stay first even after the event keys change.
    EXPECT_EQ(ev.at_index(0).key(), "$id");
    EXPECT_EQ(ev.at_index(1).key(), "$type");
    EXPECT_EQ(out.find("extra")->as_string(), "kept");
    size_t i = 0;
    for (const auto& m : ev) {
      if (m.key()[0] == '$') continue;
      // The events' own "$id" values "3", "4", "5"... must come out unchanged and in order.
      EXPECT_EQ(m.value.find("$id")->as_string(), std::to_string(3 + i));
      ++i;
    }
    // key order of the whole document kept
    std::vector<std::string> keys;
    for (const auto& m : out.as_object()) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"$id", "$type", "associatedLoadID", "fileVersion", "scheduledEvents",
                                              "SchemaVersion", "extra"}));
    // the template itself is not changed
    EXPECT_EQ(t.find("associatedLoadID")->as_int(), c.from_load);
  }
}

// Checks that non-ASCII text is written as itself rather than escaped, and that nothing follows
// the closing brace.
TEST(RenumberSchedule, TemplateBlobIsSpacedAndNonAsciiAsItself) {
  json::Value t = tmpl_with(500, {{"501", event(501, "早上", "3")}});
  std::string blob = schedule_blob(800, t);
  EXPECT_NE(blob.find("\"801\": {\"$id\": \"3\", \"ID\": 801, \"name\": \"早上\", \"setpoint\": 21.5}"),
            std::string::npos)
      << blob;
  EXPECT_EQ(blob.back(), '}');
}

// A null "scheduledEvents" passes through. A "$ref" object keyed "5" and the number 3 keyed "6"
// become "11" and "12" for load 10, with their content unchanged.
TEST(RenumberSchedule, EventsThatAreNotObjectsOrMissingDictionary) {
  json::Value t = json::parse(R"({"associatedLoadID":1,"scheduledEvents":null,"SchemaVersion":1})");
  json::Value out = renumber_schedule(t, 9);
  EXPECT_EQ(json::dump_json(out), R"({"associatedLoadID":9,"scheduledEvents":null,"SchemaVersion":1})");
  json::Value r = json::parse(R"({"associatedLoadID":1,"scheduledEvents":{"$id":"2","5":{"$ref":"7"},"6":3}})");
  EXPECT_EQ(json::dump_json(renumber_schedule(r, 10)),
            R"({"associatedLoadID":10,"scheduledEvents":{"$id":"2","11":{"$ref":"7"},"12":3}})");
}

TEST(LoadsNeedingSchedule, NativeRule) {
  // The expected loads are 100, 200, 300 and 700. "500" has no ID and "600" is not an object, and
  // the result comes out ascending even though 300 is listed first.
  json::Value climate = json::parse(R"({
    "loads": {"$id": "5", "$type": "T",
      "300": {"$id": "6", "ID": 300},
      "100": {"$id": "7", "ID": 100},
      "200": {"$id": "8", "ID": 200},
      "400": {"$ref": "6"},
      "500": {"$id": "9", "name": "no ID"},
      "600": 12,
      "700": {"$id": "10", "ID": 700}
    }})");
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::set<int64_t> created;
    Names listing;
    std::vector<int64_t> want;
  };
  // "ClimateScheduler_1000.dat" and "other.txt" match no load and are ignored. A name with a
  // leading "x" fails the prefix filter, so load 100 counts as missing. An empty directory and a
  // failed listing both choose every load.
  const std::vector<Case> cases = {
      {"all present, none created", {},
       Names{{"ClimateScheduler_100.dat", "ClimateScheduler_200.dat", "ClimateScheduler_300.dat",
              "ClimateScheduler_700.dat"}},
       {}},
      {"created ones replaced even when present", {700, 300},
       Names{{"ClimateScheduler_100.dat", "ClimateScheduler_200.dat", "ClimateScheduler_300.dat",
              "ClimateScheduler_700.dat"}},
       {300, 700}},
      {"missing ones get a file", {}, Names{{"ClimateScheduler_200.dat", "other.txt", "ClimateScheduler_1000.dat"}},
       {100, 300, 700}},
      {"listing failed: every load", {}, std::nullopt, {100, 200, 300, 700}},
      {"empty directory", {700}, Names{std::vector<std::string>{}}, {100, 200, 300, 700}},
      {"a name without the prefix does not count", {},
       Names{{"xClimateScheduler_100.dat", "ClimateScheduler_200.dat", "ClimateScheduler_300.dat",
              "ClimateScheduler_700.dat"}},
       {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loads_needing_schedule(climate, c.created, c.listing), c.want);
  }
  // Without a "loads" member nothing is chosen, even for a created id, because only ids found
  // among the loads are considered.
  EXPECT_TRUE(loads_needing_schedule(json::parse("{}"), {1}, std::nullopt).empty());
}

}  // namespace
}  // namespace klimora::controller
