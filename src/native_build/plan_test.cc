/*
 * Exercises plan_native over small fixture documents: how new and existing zones are named, and
 * the order in which device, load, entry and global ids are drawn. It covers how rooms are created
 * and linked in ClimateSystem.cfg and Locations.json, and how zones are moved between rooms. A
 * plan run again over its own output must add and change nothing, two runs must give the same
 * bytes, and the input documents must stay untouched. Bad room lists are refused with PlanError,
 * conditions that forbid writing are collected in plan.problems, and expand_assign and the planner
 * enforce the zone-count bound. with_zones seeds documents by applying a plan first, so later
 * plans meet processors that already hold zones.
 */
#include "native_build/plan.h"

#include <gtest/gtest.h>

#include <set>

#include "common/message.h"
#include "controller/zone_count.h"
#include "controller/zone_lookup.h"
#include "json/graph.h"
#include "json/json.h"
#include "native_build/alloc.h"
#include "native_build/selfcheck.h"
#include "native_build/test_fixtures.h"

namespace klimora::native_build {
namespace {

using testing::contained;
using testing::device_of;
using testing::docs_from;
using testing::dump;
using testing::entry_of;
using testing::load_of;
using testing::parse;
using testing::small_docs;
using testing::small_template;

// Assumes the record has a string "name" member.
std::string name_of(const json::Value& v) { return std::string(v.find("name")->as_string()); }

std::vector<std::string> row_names(const NativePlan& p) {
  std::vector<std::string> out;
  for (const auto& r : p.plan) out.push_back(r.name);
  return out;
}

// Every object id in the document occurs once.
void expect_unique_ids(const json::Value& doc, const char* what) {
  // A multiset, so an id seen twice has a count above one; the walk collects every string $id in
  // objects and arrays at any depth.
  std::multiset<std::string> ids;
  std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
    if (v.is_object()) {
      if (auto id = v.find("$id"); id && id->is_string()) ids.insert(std::string(id->as_string()));
      for (const auto& m : v.as_object()) walk(m.value);
    } else if (v.is_array()) {
      for (const auto& i : v.as_array()) walk(i);
    }
  };
  walk(doc);
  // A repeated id is reported once for each of its occurrences.
  for (const auto& id : ids) EXPECT_EQ(ids.count(id), 1u) << what << " repeats $id " << id;
}

// Uniqueness is checked within each document separately, not across the four.
void expect_unique_ids(const NativePlan& p) {
  expect_unique_ids(p.climate, "ClimateSystem.cfg");
  expect_unique_ids(p.devices, "Devices.cfg");
  expect_unique_ids(p.system, "SystemConfig.cfg");
  expect_unique_ids(p.locations, "Locations.json");
}

// docs with a plan of `zones` applied, for processors that already hold zones.
json::Value with_zones(const json::Value& docs, const std::vector<int64_t>& assign) {
  // Plans as many zones as assign has entries and turns the result back into a document bundle,
  // standing in for a processor that already holds those zones.
  return docs_from(plan_native(docs, static_cast<int64_t>(assign.size()), assign, small_template()));
}

TEST(Plan, ThreeNewZonesInAnEmptyRoom) {
  // Room 8 (书房) has no climate record yet.
  NativePlan p = plan_native(small_docs(), 3, {8, 8, 8}, small_template());
  // Three zones sharing a room are numbered -1, -2 and -3 after it.
  EXPECT_EQ(row_names(p), (std::vector<std::string>{"书房-1", "书房-2", "书房-3"}));
  EXPECT_EQ(p.added, 3);
  EXPECT_EQ(p.changed, 0);
  EXPECT_EQ(p.total, 3);
  EXPECT_EQ(p.rooms_info.linked, 3);
  EXPECT_EQ(p.rooms_info.rooms_created, 1);
  EXPECT_EQ(p.rooms_info.dropped, 0);
  EXPECT_TRUE(p.problems.empty()) << p.problems.front();
  for (int64_t k = 1; k <= 3; ++k) {
    const NativePlanRow& r = p.plan[static_cast<size_t>(k - 1)];
    // Zone k gets device 299+2k and load 300+2k: devices 301, 303, 305 and loads 302, 304, 306;
    // object bases are 10101, 10201 and 10301.
    EXPECT_EQ(r.dev_id, 299 + 2 * k);
    EXPECT_EQ(r.load_id, 300 + 2 * k);
    EXPECT_EQ(r.object_base, 10001 + 100 * k);
    EXPECT_EQ(r.instance, json::Value(6688));
    EXPECT_FALSE(r.exists);
    EXPECT_EQ(r.old_room, "书房");
    // The zone number is readable back from the device record itself.
    EXPECT_EQ(controller::zone_of(device_of(p, k)), k);
    EXPECT_EQ(*load_of(p, k).find("parentDeviceID"), json::Value(r.dev_id));
    EXPECT_EQ(*load_of(p, k).find("assignedRoomID"), json::Value(8));
  }
  // The entry's ID is the device id, and it hangs off gateway -8.
  EXPECT_EQ(dump(entry_of(p, 1)),
            R"({"$id":"21","$type":"Entry","ID":301,"name":"书房-1","parentDeviceID":-8,"baseModel":"BACnet-TSTAT",)"
            R"("gatewayID":-8,"communicationProtocol":2,"communicationID":-1})");
  // The gateway lists every new entry's ID in zone order.
  EXPECT_EQ(dump(*p.system.find("gateways")->find("-8")->find("ChildDeviceIds")), "[301,303,305]");
  // The high-water mark ends at the last load id, 306.
  EXPECT_EQ(*p.system.find("LargestDistributedGlobalId"), json::Value(306));
  // Room 8's location lists the three loads.
  EXPECT_EQ(contained(p.locations, 8), "[302,304,306]");
  const json::Value& room = *p.climate.find("rooms")->find("8");
  EXPECT_EQ(*room.find("$type"), json::Value("Room"));  // copied from the processor's room 5
  // The room links each load by a $ref to that load's own $id.
  EXPECT_EQ(*room.find("loads")->find("302")->find("$ref"), *load_of(p, 1).find("$id"));
  expect_unique_ids(p);
}

TEST(Plan, ObjectIdsAreDrawnDeviceLoadEntryPerZone) {
  NativePlan p = plan_native(small_docs(), 2, {5, 5}, small_template());
  // ClimateSystem.cfg's highest $id is 6: device 7..19, load 20, entry 21; zone 2 from 22.
  EXPECT_EQ(*device_of(p, 1).find("$id"), json::Value("7"));
  EXPECT_EQ(*load_of(p, 1).find("$id"), json::Value("20"));
  EXPECT_EQ(*entry_of(p, 1).find("$id"), json::Value("21"));
  EXPECT_EQ(*device_of(p, 2).find("$id"), json::Value("22"));
}

TEST(Plan, OneNewZoneAloneIsNamedByItsRoom) {
  // A zone alone in its room takes the bare room name; room 5 already exists, so no room is
  // created.
  NativePlan p = plan_native(small_docs(), 1, {5}, small_template());
  EXPECT_EQ(row_names(p), (std::vector<std::string>{"客厅"}));
  EXPECT_EQ(p.rooms_info.rooms_created, 0);
  EXPECT_TRUE(p.problems.empty());
}

TEST(Plan, AnExistingZoneIsReusedAndRenumberedWithTheNewOne) {
  // The seeded zone 1 is alone in room 5, so it is named 客厅 without a suffix.
  json::Value docs = with_zones(small_docs(), {5});  // zone 1 named 客厅
  NativePlan p = plan_native(docs, 2, {5, 5}, small_template());
  ASSERT_EQ(p.plan.size(), 2u);
  EXPECT_TRUE(p.plan[0].exists);
  // Adding a second zone to the room renames the existing one to 客厅-1; old_name keeps what it was.
  EXPECT_TRUE(p.plan[0].renamed);
  EXPECT_FALSE(p.plan[0].moved);
  EXPECT_EQ(p.plan[0].old_name, "客厅");
  EXPECT_EQ(row_names(p), (std::vector<std::string>{"客厅-1", "客厅-2"}));
  EXPECT_EQ(name_of(device_of(p, 1)), "客厅-1");
  EXPECT_EQ(name_of(load_of(p, 1)), "客厅-1");
  EXPECT_EQ(name_of(entry_of(p, 1)), "客厅-1");
  // Zone 2 is the one addition, and zone 1's rename is the one change.
  EXPECT_EQ(p.added, 1);
  EXPECT_EQ(p.changed, 1);
  EXPECT_EQ(p.total, 2);
  EXPECT_TRUE(p.problems.empty());
}

TEST(Plan, APlanOverItsOwnResultAddsAndChangesNothing) {
  const NativeTemplate tpl = small_template();
  struct Case {
    std::vector<int64_t> assign;
  } cases[] = {{{5, 5}}, {{5, 8, 8, 9}}, {{8}}, {{5, 5, 5, 9, 9, 8}}};
  for (const auto& c : cases) {
    const int64_t n = static_cast<int64_t>(c.assign.size());
    NativePlan first = plan_native(small_docs(), n, c.assign, tpl);
    // Planning again over the first result must add nothing, change nothing and give the four
    // payload files byte for byte.
    NativePlan again = plan_native(docs_from(first), n, c.assign, tpl);
    EXPECT_EQ(again.added, 0);
    EXPECT_EQ(again.changed, 0);
    EXPECT_TRUE(again.problems.empty());
    auto a = payload_of(first), b = payload_of(again);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].text, b[i].text) << a[i].name;
  }
}

TEST(Plan, TwoPlansOverTheSameDocumentsGiveTheSameBytesAndLeaveTheInputsAlone) {
  const json::Value docs = with_zones(small_docs(), {5, 8});
  const std::string before = dump(docs);
  // Zone 1 goes to room 9 and zone 4 to room 8, reversing the seeded order. The sixth argument is
  // applied to each device's Priority, and the names list covers only the first two zones.
  NativePlan a = plan_native(docs, 4, {9, 5, 5, 8}, small_template(), "", 3, {"", "客厅主"});
  NativePlan b = plan_native(docs, 4, {9, 5, 5, 8}, small_template(), "", 3, {"", "客厅主"});
  auto pa = payload_of(a), pb = payload_of(b);
  ASSERT_EQ(pa.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(pa[i].text, pb[i].text) << pa[i].name;
  // Payload order puts ClimateSystem.cfg first and Locations.json last.
  EXPECT_EQ(pa[0].name, "ClimateSystem.cfg");
  EXPECT_EQ(pa[3].name, "Locations.json");
  // The documents handed in are the same after two plans.
  EXPECT_EQ(dump(docs), before);
  EXPECT_EQ(*device_of(a, 3).find("DeviceSpec")->find("Priority"), json::Value(3));
}

TEST(Plan, AZoneMovedToARoomOfItsOwnTakesThatRoomsName) {
  json::Value docs = with_zones(small_docs(), {5, 5, 5});  // 客厅-1..3
  // Zone 3 moves from room 5 to room 8 and is alone there, so it takes the bare name 書房 while
  // zones 1 and 2 keep their numbers.
  NativePlan p = plan_native(docs, 3, {5, 5, 8}, small_template());
  const NativePlanRow& r = p.plan[2];
  EXPECT_TRUE(r.exists);
  EXPECT_TRUE(r.moved);
  EXPECT_TRUE(r.renamed);
  EXPECT_EQ(r.name, "书房");
  EXPECT_EQ(r.old_name, "客厅-3");
  EXPECT_EQ(r.old_room, "客厅");
  EXPECT_EQ(row_names(p), (std::vector<std::string>{"客厅-1", "客厅-2", "书房"}));
  // Load 306 leaves room 5's location list and joins room 8's.
  EXPECT_EQ(contained(p.locations, 5), "[302,304]");
  EXPECT_EQ(contained(p.locations, 8), "[306]");
  EXPECT_EQ(*load_of(p, 3).find("assignedRoomID"), json::Value(8));
  // One stale link, in room 5's loads, is dropped, and room 8 is created from the room template.
  EXPECT_EQ(p.rooms_info.dropped, 1);
  EXPECT_EQ(p.rooms_info.rooms_created, 1);
  EXPECT_EQ(p.changed, 1);
  EXPECT_EQ(p.added, 0);
  EXPECT_EQ(p.climate.find("rooms")->find("5")->find("loads")->find("306"), nullptr);
  EXPECT_NE(p.climate.find("rooms")->find("8")->find("loads")->find("306"), nullptr);
  EXPECT_TRUE(p.problems.empty());
}

TEST(Plan, AWantedNameForAnExistingZoneIsWrittenEverywhereAndKept) {
  json::Value docs = with_zones(small_docs(), {5, 5});
  // Zone 1 takes the wanted name everywhere, and zones 2 and 3 get 客厅-1 and 客厅-2, the numbers zone
  // 1 gives up.
  NativePlan p = plan_native(docs, 3, {5, 5, 5}, small_template(), "", std::nullopt, {"壁炉边", "", ""});
  EXPECT_EQ(row_names(p), (std::vector<std::string>{"壁炉边", "客厅-1", "客厅-2"}));
  EXPECT_EQ(name_of(device_of(p, 1)), "壁炉边");
  EXPECT_EQ(name_of(load_of(p, 1)), "壁炉边");
  EXPECT_EQ(name_of(entry_of(p, 1)), "壁炉边");
  EXPECT_EQ(name_of(load_of(p, 2)), "客厅-1");
  EXPECT_TRUE(p.problems.empty());
}

TEST(Plan, AWantedNameThatIsTakenIsWarnedAboutAndStillUsed) {
  json::Value docs = with_zones(small_docs(), {8});  // 书房
  // The wanted name is trimmed to 書房, which zone 1 already holds: one problem is raised, but the
  // name is still used.
  NativePlan p = plan_native(docs, 2, {8, 5}, small_template(), "", std::nullopt, {"", " 书房 "});
  EXPECT_EQ(p.plan[1].name, "书房");
  ASSERT_EQ(p.problems.size(), 1u);
  // Zones are counted from 1 in the message.
  EXPECT_EQ(p.problems[0], "第 2 台要用的名字「书房」已经被这台 CH 上的另一台温控器占用了。同名两台在 App 里分不出来，请换一个名字。");
}

TEST(Plan, APrefixNamesNewZonesWithTwoDigits) {
  std::vector<int64_t> assign(100, 5);
  // The prefix is followed by a number of at least two digits: 1 gives Bac01, 10 gives Bac10 and
  // 100 gives Bac100.
  NativePlan p = plan_native(small_docs(), 100, assign, small_template(), "Bac");
  EXPECT_EQ(p.plan[0].name, "Bac01");
  EXPECT_EQ(p.plan[9].name, "Bac10");
  EXPECT_EQ(p.plan[99].name, "Bac100");
  EXPECT_TRUE(p.problems.empty());
}

TEST(Plan, ARoomNameUsedByALoadElsewhereGetsTheFirstFreeNumber) {
  json::Value docs = with_zones(small_docs(), {8});  // a load named 书房 in room 8
  json::Value& load = *docs.find("ClimateSystem.cfg")->find("loads")->find("302");
  // The load named 書房 now sits in room 9, yet it keeps holding that name.
  load.as_object().set("assignedRoomID", 9);  // ... now in room 9 (卧室)
  NativePlan p = plan_native(docs, 2, {5, 8}, small_template());
  // name_index counts the bare room name as slot 1, so the zone alone in room 8 cannot take 書房 and
  // gets the next free slot, -2.
  EXPECT_EQ(p.plan[1].name, "书房-2");
}

TEST(Plan, ZonesAboveNAreLeftAloneAndCounted) {
  json::Value docs = with_zones(small_docs(), {5, 5, 8, 9});
  // Zone 4's device is 307 (devices are 301, 303, 305, 307), and the plan covers only zones 1 and
  // 2.
  const std::string zone4 = dump(*docs.find("ClimateSystem.cfg")->find("devices")->find("307"));
  NativePlan p = plan_native(docs, 2, {5, 5}, small_template());
  EXPECT_EQ(p.plan.size(), 2u);
  // total counts every zone on the processor, including the two left alone.
  EXPECT_EQ(p.total, 4);
  EXPECT_EQ(dump(*p.climate.find("devices")->find("307")), zone4);
  EXPECT_EQ(p.added, 0);
  EXPECT_EQ(p.changed, 0);
}

TEST(Plan, GlobalIdsStartAboveTheHighWaterMark) {
  json::Value docs = small_docs();
  NativePlan p = plan_native(docs, 3, {5, 5, 5}, small_template());
  // Three zones draw ids up to 306, which becomes the mark.
  EXPECT_EQ(*p.system.find("LargestDistributedGlobalId"), json::Value(306));

  // Nothing added, mark absent: the highest existing id is written back.
  json::Value planned = docs_from(p);
  planned.find("SystemConfig.cfg")->as_object().erase("LargestDistributedGlobalId");
  // The replan adds no zones; the mark is rebuilt from the highest id already used, not left
  // missing.
  NativePlan q = plan_native(planned, 3, {5, 5, 5}, small_template());
  EXPECT_EQ(*q.system.find("LargestDistributedGlobalId"), json::Value(306));
}

TEST(Plan, NewEntriesNeverReuseAnIdDevicesCfgAlreadyHolds) {
  // A real registry numbers its objects far above ClimateSystem.cfg.
  json::Value docs = small_docs();
  // Forty registry records take keys 9000 and up and $ids 4 to 43, which overlap the climate
  // document's own range.
  json::Value& reg = *docs.find("Devices.cfg")->find("devices");
  for (int i = 0; i < 40; ++i)
    reg.as_object().set(std::to_string(9000 + i), json::Object{{"$id", std::to_string(4 + i)}, {"ID", 9000 + i}});
  NativePlan p = plan_native(docs, 3, {5, 5, 8}, small_template());
  // New entries written into Devices.cfg must still get $ids that the registry does not hold.
  expect_unique_ids(p);
  EXPECT_TRUE(p.problems.empty());
  // The climate document's own ids stay unique and its references intact.
  EXPECT_TRUE(selfcheck(p.climate).empty());
}

TEST(Plan, ANewZoneNeverTakesTheKeyOfARegistryEntry) {
  json::Value docs = small_docs();
  // A registry record already uses key 302.
  docs.find("Devices.cfg")->find("devices")->as_object().set("302", json::Object{{"$id", "9"}, {"ID", 302}, {"name", "灯"}});
  NativePlan p = plan_native(docs, 1, {5}, small_template());
  // The zone's ids skip 302: device 303 and load 304, and the registry record is left as it was.
  EXPECT_EQ(p.plan[0].dev_id, 303);
  EXPECT_EQ(p.plan[0].load_id, 304);
  EXPECT_EQ(name_of(*p.devices.find("devices")->find("302")), "灯");
  EXPECT_EQ(*p.system.find("LargestDistributedGlobalId"), json::Value(304));
}

TEST(Plan, RoomErrors) {
  struct Case {
    int64_t zones;
    std::vector<int64_t> assign;
    const char* message;
  } cases[] = {
      {3, {5, 5}, "房间分配 2 个，台数 3，对不上"},
      {4, {7, 5, 3, 7}, "房间对不上：#3、#7 不在这台机器的 Locations.json 里。请回到第 3 步重新「生成预演」再写入。"},
  };
  for (const auto& c : cases) {
    try {
      plan_native(small_docs(), c.zones, c.assign, small_template());
      ADD_FAILURE() << c.message;
    } catch (const PlanError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The bound follows the numbering: the last object of the last zone is a
// BACnet instance (22 bits, 4194303 meaning none), the next zone's is not.
TEST(ZoneBound, TheLastZonesObjectsAreTheLastBACnetInstances) {
  // The last zone's last object, base + 6, is 4194207, within the instance range, while one more
  // zone would pass 4194303.
  EXPECT_EQ(zone_objects(controller::MAX_ZONES).base + 6, 4194207);
  EXPECT_LE(zone_objects(controller::MAX_ZONES).base + 6, 4194302);
  EXPECT_GT(zone_objects(controller::MAX_ZONES + 1).base + 6, 4194303);
}

// Counts beyond the bound are refused by expand_assign and by the planner
// before anything is sized by them, whatever else the request holds.
TEST(ZoneBound, CountsBeyondTheBoundAreRefusedBeforeAnyAllocation) {
  // Each expected refusal embeds the count as decimal text.
  const std::string over = controller::too_many_zones("41843").text();
  const std::string huge = controller::too_many_zones("1000000000000000").text();
  const std::string top = controller::too_many_zones("9223372036854775807").text();
  struct Case {
    int64_t zones;
    const char* spec;
    const char* assign;  // nullptr: not given
    const std::string* refusal;  // nullptr: expanded
  } cases[] = {
      {controller::MAX_ZONES, R"([{"id":5,"count":41841},{"id":8,"count":1}])", nullptr, nullptr},
      {controller::MAX_ZONES + 1, R"([{"id":5,"count":41843}])", nullptr, &over},
      {1000000000000000, R"([{"id":5,"count":1000000000000000}])", nullptr, &huge},
      {1000000000000000, R"([{"id":5,"count":999999999999999},{"id":8,"count":1}])", nullptr, &huge},
      {1000000000000000, R"([])", R"([5,8])", &huge},
      {INT64_MAX, R"([{"id":5,"count":9223372036854775807}])", nullptr, &top},
  };
  for (const auto& c : cases) {
    // A null Value stands for the assign list when none is given, and the pointer passed is then
    // null.
    json::Value assign = c.assign ? parse(c.assign) : json::Value();
    try {
      auto rooms = expand_assign(c.zones, parse(c.spec), c.assign ? &assign : nullptr);
      EXPECT_EQ(c.refusal, nullptr) << c.zones;
      EXPECT_EQ(static_cast<int64_t>(rooms.size()), c.zones);
    } catch (const PlanError& e) {
      ASSERT_NE(c.refusal, nullptr) << c.zones << ": " << e.what();
      EXPECT_EQ(e.what(), *c.refusal);
    }
    // Only refused counts go on to check the planner.
    if (!c.refusal) continue;
    // The planner refuses the count before it looks at the room list, over
    // documents it copies and over documents handed to it.
    const json::Value docs = small_docs();
    // handed passes a temporary bundle and otherwise the const one; both must be refused with the
    // same message.
    for (bool handed : {false, true}) {
      try {
        if (handed)
          plan_native(small_docs(), c.zones, {5}, small_template());
        else
          plan_native(docs, c.zones, {5}, small_template());
        ADD_FAILURE() << c.zones;
      } catch (const PlanError& e) {
        EXPECT_EQ(e.what(), *c.refusal);
      }
    }
  }
}

TEST(Plan, MissingGatewayAndRoomTemplateAreProblems) {
  json::Value docs = small_docs();
  // The gateway, the rooms dictionary and the template's room are all removed, giving three
  // problems in this order.
  docs.find("Devices.cfg")->find("devices")->as_object().erase("-8");
  docs.find("ClimateSystem.cfg")->as_object().erase("rooms");
  NativeTemplate tpl = small_template();
  tpl.room = json::Value();
  NativePlan p = plan_native(docs, 1, {8}, tpl);
  ASSERT_EQ(p.problems.size(), 3u);
  // rfind at position 0 checks that the text starts with the gateway sentence.
  EXPECT_EQ(p.problems[0].text().rfind("这台 CH 上还没有 Internal BACnet Gateway（-8）。", 0), 0u);
  EXPECT_EQ(p.problems[1], "模板里没有房间样板（room），新房间建不出来，App 会显示 0 Items in Room。");
  // Room 8 does not exist and cannot be built without a room template, so load 302 stays unlinked.
  EXPECT_EQ(p.problems[2], "负载 302 没挂在房间 8 里，App 会显示 0 Items in Room");
}

TEST(Plan, AHandMadeShellIsAProblem) {
  json::Value docs = with_zones(small_docs(), {5});
  json::Value& caps = *docs.find("ClimateSystem.cfg")->find("devices")->find("301")->find("DeviceSpec")->find("Capabilities");
  // Clearing four capabilities' ObjectId leaves six bound objects, which the planner reports as a
  // hand-made shell.
  for (const char* cap : {"2", "3", "4", "5"}) *caps.find(cap)->find("ObjectId") = json::Value();
  NativePlan p = plan_native(docs, 1, {5}, small_template());
  ASSERT_EQ(p.problems.size(), 1u);
  EXPECT_EQ(p.problems[0], "第 1 区（客厅）已存在，但只绑了 6 个对象 —— 像是手工建的空壳。本工具不改已存在的区，请先在 CH 里删掉这一台，再重新预演。");
}

// An English page reads the planner's problems and refusals in English; the
// Chinese rendering of the same problem is what it always was.
TEST(Plan, ProblemsAndRefusalsRenderInTheOperatorsLanguage) {
  // Inside the scope, messages render in English on this thread.
  common::LangScope en(common::Lang::en);
  json::Value docs = small_docs();
  docs.find("Devices.cfg")->find("devices")->as_object().erase("-8");
  docs.find("ClimateSystem.cfg")->as_object().erase("rooms");
  NativeTemplate tpl = small_template();
  tpl.room = json::Value();
  NativePlan p = plan_native(docs, 1, {8}, tpl);
  EXPECT_EQ(
      p.problems,
      (std::vector<std::string>{
          "This CH has no Internal BACnet Gateway (-8) yet. In Setup, add one BACnet thermostat (any two fields "
          "will do) so the CH builds the gateway itself, delete that thermostat again, then run this tool again.",
          "The template has no room sample (room): new rooms cannot be built and the app will show 0 Items in Room.",
          "Load 302 is not linked into room 8; the app will show 0 Items in Room"}));
  // The same Problem still renders in Chinese when asked for it.
  EXPECT_EQ(p.problems[2].render(common::Lang::zh), "负载 302 没挂在房间 8 里，App 会显示 0 Items in Room");

  json::Value shell = with_zones(small_docs(), {5, 8});
  json::Value& caps =
      *shell.find("ClimateSystem.cfg")->find("devices")->find("301")->find("DeviceSpec")->find("Capabilities");
  // Clearing nine capabilities leaves a single bound object, and the message uses the singular.
  for (const char* cap : {"2", "3", "4", "5", "6", "27", "28", "81", "82"})
    *caps.find(cap)->find("ObjectId") = json::Value();
  // Zone 2 is alone in room 8 and named 書房, so thermostat 3's wanted name collides with it.
  p = plan_native(shell, 3, {5, 8, 5}, small_template(), "", std::nullopt, {"", "", "书房"});
  EXPECT_EQ(p.problems,
            (std::vector<std::string>{
                "Zone 1 (客厅) exists but only 1 object is bound: it looks like an empty shell made by hand. This tool "
                "does not change existing zones; delete this thermostat on the CH first, then preview again.",
                "The name \"书房\" wanted for thermostat 3 is already used by another thermostat on this CH. Two "
                "thermostats of the same name cannot be told apart in the app; choose another name."}));

  struct Case {
    int64_t zones;
    std::vector<int64_t> assign;
    const char* english;
  } cases[] = {
      {3, {5, 5}, "2 room assignments for 3 thermostats: they do not match"},
      {4,
       {7, 5, 3, 7},
       "Rooms do not match: #3, #7 are not in this processor's Locations.json. Go back to step 3, generate the preview "
       "again, then write."},
  };
  for (const auto& c : cases) {
    try {
      plan_native(small_docs(), c.zones, c.assign, small_template());
      ADD_FAILURE() << c.english;
    } catch (const PlanError& e) {
      EXPECT_EQ(e.message().text(), c.english);
      // what() stays the Chinese rendering whatever language the scope sets.
      EXPECT_EQ(e.what(), e.message().render(common::Lang::zh));
    }
  }
}

TEST(Plan, KeptNamesAreCollectedBeforeNumbering) {
  // Zone 2 keeps the explicit name 客厅-1; zone 1, numbered first, must not take it too.
  json::Value docs = with_zones(small_docs(), {8, 8});
  // Both seeded zones sat in room 8. Moved to room 5, zone 2's wanted 客厅-1 is reserved before
  // numbering, so zone 1 gets 客厅-2.
  NativePlan p = plan_native(docs, 2, {5, 5}, small_template(), "", std::nullopt, {"", "客厅-1"});
  EXPECT_EQ(row_names(p), (std::vector<std::string>{"客厅-2", "客厅-1"}));

  // A zone above N in the room keeps 客厅-1; the plan's zones number around it.
  json::Value docs3 = with_zones(small_docs(), {9, 9, 5});
  json::Value& l3 = *docs3.find("ClimateSystem.cfg")->find("loads")->find("306");
  // Load 306 belongs to zone 3, which is above the plan's two zones, so its name is never changed.
  l3.as_object().set("name", "客厅-1");
  NativePlan q = plan_native(docs3, 2, {5, 5}, small_template());
  // Slot 1 is held by zone 3, so the planned zones take -2 and -3.
  EXPECT_EQ(row_names(q), (std::vector<std::string>{"客厅-2", "客厅-3"}));
}

TEST(Plan, ALoadInNoRoomIsPlacedInItsZonesRoom) {
  json::Value docs = with_zones(small_docs(), {5});
  // A room id of 0 counts as no room at all.
  docs.find("ClimateSystem.cfg")->find("loads")->find("302")->as_object().set("assignedRoomID", 0);
  NativePlan p = plan_native(docs, 1, {5}, small_template());
  // The load is placed in its zone's room, and the row is marked as moved.
  EXPECT_TRUE(p.plan[0].moved);
  EXPECT_EQ(*load_of(p, 1).find("assignedRoomID"), json::Value(5));
  EXPECT_TRUE(p.problems.empty());
}

TEST(Plan, SampleProcessorWithTheShippedTemplate) {
  const json::Value docs = testing::sample_docs("home");
  const NativeTemplate tpl = testing::shipped_template();
  std::vector<int64_t> rooms;
  for (const auto& loc : docs.find("Locations.json")->find("Locations")->as_array())
    if (auto rid = loc.find("RegistryId")->get_int(); rid && *rid != 1001) rooms.push_back(*rid);
  std::vector<int64_t> assign;
  // Sixteen zones are dealt round robin over the first three rooms.
  for (int64_t k = 0; k < 16; ++k) assign.push_back(rooms[static_cast<size_t>(k) % 3]);
  NativePlan p = plan_native(docs, 16, assign, tpl);
  EXPECT_TRUE(p.problems.empty()) << p.problems.front();
  // The sample already holds zone 1, so 15 of the 16 zones are new.
  EXPECT_EQ(p.added, 15);
  EXPECT_TRUE(p.plan[0].exists);
  expect_unique_ids(p);
  NativePlan again = plan_native(docs_from(p), 16, assign, tpl);
  EXPECT_EQ(again.added, 0);
  EXPECT_EQ(again.changed, 0);
  EXPECT_TRUE(again.problems.empty());
  auto a = payload_of(p), b = payload_of(again);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(a[i].text, b[i].text) << a[i].name;

  // Captured from the processor itself, the template builds the same sound plan.
  NativePlan host = plan_native(docs, 16, assign, template_from_host(docs, 52061));
  EXPECT_TRUE(host.problems.empty()) << host.problems.front();
  expect_unique_ids(host);
}

// klimora-native hands the planner the largest `$id` the reader learnt
// instead of letting it walk the document: the bytes must not change.
TEST(Plan, TheLargestIdLearntWhileReadingGivesTheSameBytes) {
  const json::Value docs = testing::sample_docs("home");
  json::ReadFacts facts;
  // Parsing with ReadFacts records the largest $id met while reading.
  json::parse(testing::dump(*docs.find("ClimateSystem.cfg")), facts);
  ASSERT_GT(facts.max_id, 0);
  std::vector<int64_t> assign;
  for (const auto& loc : docs.find("Locations.json")->find("Locations")->as_array())
    if (auto rid = loc.find("RegistryId")->get_int(); rid && *rid != 1001 && assign.size() < 16) assign.push_back(*rid);
  while (assign.size() < 16) assign.push_back(assign.front());
  const NativeTemplate tpl = testing::shipped_template();
  auto walked = payload_of(plan_native(docs, 16, assign, tpl));
  // Passing the learnt largest id must give the same bytes as letting the planner walk the
  // document.
  auto learnt = payload_of(plan_native(docs, 16, assign, tpl, {}, std::nullopt, {}, facts.max_id));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(walked[i].text, learnt[i].text) << walked[i].name;
  // And it is the number the plan numbers from.
  auto above = plan_native(docs, 16, assign, tpl, {}, std::nullopt, {}, facts.max_id + 1000);
  // A larger starting id changes ClimateSystem.cfg, which shows the argument is what the numbering
  // starts from.
  EXPECT_NE(payload_of(above)[0].text, walked[0].text);
}

TEST(Plan, RowAsJson) {
  NativePlan p = plan_native(small_docs(), 1, {5}, small_template());
  // The row's fields in their fixed order: a single zone named after its room, new, and neither
  // moved nor renamed.
  EXPECT_EQ(dump(row_to_json(p.plan[0])),
            R"({"zone":1,"room_id":5,"room_name":"客厅","name":"客厅","dev_id":301,"load_id":302,"instance":6688,)"
            R"("object_base":10101,"exists":false,"moved":false,"renamed":false,"old_room":"客厅","old_name":""})");
}

}  // namespace
}  // namespace klimora::native_build
