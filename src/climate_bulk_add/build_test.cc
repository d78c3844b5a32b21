/*
 * Tests build(), print_plan() and summarise() against the shipped template and the "home" sample
 * processor. They cover plan numbering, device, load and room wiring, a second run replacing the
 * first batch, refusals including 64-bit overflow, and the plan table's layout. Most build results
 * are also passed through gate(), which must report no problems. The fixture gives each test fresh
 * copies of both document sets, so the tests can change them freely.
 */
#include "climate_bulk_add/build.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "climate_bulk_add/clone.h"
#include "climate_bulk_add/engine_fixtures.h"
#include "climate_bulk_add/validate.h"
#include "common/exit_request.h"
#include "controller/zone_lookup.h"
#include "json/json.h"

namespace klimora::climate_bulk_add {
namespace {

using testing::entry;
using testing::parse;
using testing::refusal;

// Device ids in plan order, so a whole sequence can be compared in one expectation.
std::vector<int64_t> dev_ids(const std::vector<PlanRow>& plan) {
  std::vector<int64_t> out;
  for (const auto& r : plan) out.push_back(r.dev_id);
  return out;
}

// Counts the registry records that controller::is_thermostat accepts among what _numeric yields
// for "devices".
size_t tstat_count(const json::Value& devices) {
  size_t n = 0;
  for (const auto& [id, rec] : _numeric(devices, "devices"))
    if (controller::is_thermostat(*rec)) ++n;
  return n;
}

// Options with a room specification, its optional made engaged at once: an
// assignment to the empty optional<std::string> is taken by GCC 12, where it
// is inlined into a test, for a read of an uninitialised string (a false
// -Wmaybe-uninitialized of the build without sanitizers).
BuildOptions with_rooms(const char* spec) {
  return BuildOptions{.dev_base = std::nullopt, .rooms = std::string(spec), .room = std::nullopt};
}

// The room's ContainedRegistryIds as JSON text, or "?" when no location has that RegistryId; it
// expects a Locations array to be present.
std::string contained(const json::Value& locations, int64_t rid) {
  for (const auto& loc : locations.find("Locations")->as_array())
    if (loc.find("RegistryId")->get_int() == rid) return json::dump_json(*loc.find("ContainedRegistryIds"));
  return "?";
}

class BulkBuild : public ::testing::Test {
 protected:
  Documents tmpl = testing::shipped_template();
  Documents home = testing::sample("home");
};

TEST_F(BulkBuild, SixteenZonesOnTheHomeProcessor) {
  // The inputs are serialised before the build so the last expectation can show that build()
  // changed none of them.
  const std::string before = json::dump_json(home.climate) + json::dump_json(home.devices) +
                             json::dump_json(home.locations) + json::dump_json(tmpl.climate);
  // The counts 6 and 10 add up to the 16 zones, so zones 1-6 go to 52001 and zones 7-16 to 52004,
  // as rows 5 and 6 check.
  BuildOptions o = with_rooms("客厅:6,主卧:10");
  BuildResult r = build(tmpl, home, 16, o);
  // dev_base was absent, so build() worked it out and stored it back into the options.
  EXPECT_EQ(o.dev_base, 52067);
  ASSERT_EQ(r.plan.size(), 16u);
  // The old batch's id first, then the platform's own step of six.
  EXPECT_EQ(dev_ids(r.plan)[0], 52061);
  EXPECT_EQ(dev_ids(r.plan)[1], 52067);
  // Zone 16 is fourteen steps past zone 2: 52067 + 14·6 = 52151.
  EXPECT_EQ(dev_ids(r.plan)[15], 52067 + 14 * 6);
  const PlanRow& z3 = r.plan[2];
  EXPECT_EQ(z3.name, "Bac03");
  EXPECT_EQ(z3.load_id, z3.dev_id + 1);
  // obj_step is 0 by default, so every zone keeps the instance 6688.
  EXPECT_EQ(z3.obj_id, 6688);
  // Zone 3 starts at the object base + 100·3 + 1; the default base gives 10301.
  EXPECT_EQ(z3.first_obj, 10301);
  EXPECT_EQ(r.plan[5].room_id, 52001);
  EXPECT_EQ(r.plan[6].room_id, 52004);

  const json::Value& dev = entry(r.docs.climate, "devices", z3.dev_id);
  EXPECT_EQ(dev.find("name")->as_string(), "Bac03");
  EXPECT_EQ(dev.find("DeviceSpec")->find("Capabilities")->find("1")->find("ObjectId")->as_int(), 10301);
  // Capabilities 1 and 81 of the clone hold the first and the seventh object of the zone, 10301
  // and 10307, the range print_plan shows as "10301..10307".
  EXPECT_EQ(dev.find("DeviceSpec")->find("Capabilities")->find("81")->find("ObjectId")->as_int(), 10307);
  const json::Value& load = entry(r.docs.climate, "loads", z3.load_id);
  EXPECT_EQ(*dev.find("load")->find("$ref"), *load.find("$id"));
  // The room record's loads map holds a $ref under the load id that points at the same $id as the
  // device's load.
  EXPECT_EQ(*entry(r.docs.climate, "rooms", 52001).find("loads")->find(std::to_string(z3.load_id))->find("$ref"),
            *load.find("$id"));
  const json::Value& rec = entry(r.docs.devices, "devices", z3.dev_id);
  // With default options the registry record's parentDeviceID and gatewayID are both -8, so their
  // dumps joined read "-8-8".
  EXPECT_EQ(json::dump_json(*rec.find("parentDeviceID")) + json::dump_json(*rec.find("gatewayID")), "-8-8");
  // Room 52004 keeps its three earlier ids and gains the load ids of zones 7 to 16, in zone order.
  EXPECT_EQ(contained(r.docs.locations, 52004),
            "[52032,52046,52060," + [&] {
              std::string s;
              for (int z = 6; z < 16; ++z) s += (z > 6 ? "," : "") + std::to_string(r.plan[z].load_id);
              return s;
            }() + "]");
  EXPECT_EQ(gate(r.docs, 16, r.plan), std::vector<std::string>{});
  EXPECT_EQ(json::dump_json(home.climate) + json::dump_json(home.devices) + json::dump_json(home.locations) +
                json::dump_json(tmpl.climate),
            before);
}

// Numbers that would not fit in 64 bits are refused before anything is
// built, never wrapped round into ids that collide.
TEST_F(BulkBuild, ArithmeticThatWouldOverflowIsRefused) {
  // Each case changes the options or the live documents, and names a phrase the refusal text must
  // contain.
  struct Case {
    const char* what;
    std::function<void(BuildOptions&, Documents&)> setup;
    const char* says;
  } cases[] = {
      {"a 20-digit $id", [](BuildOptions&, Documents& d) { d.climate["$id"] = json::Value("99999999999999999999"); },
       "$id numbers are at the 64-bit limit"},
      {"--obj-step", [](BuildOptions& o, Documents&) { o.obj_step = 4611686018427387903; }, "--obj-step"},
      {"--dev-base + --dev-step", [](BuildOptions& o, Documents&) {
         // INT64_MAX − 3 plus the step of 6 overflows at the second device id.
         o.dev_base = INT64_MAX - 3;
       }, "the device id goes beyond the 64-bit range"},
      {"default device base", [](BuildOptions& o, Documents&) { o.dev_step = INT64_MAX; }, "--dev-base"},
      {"--object-base + 100·n", [](BuildOptions& o, Documents&) { o.object_base = INT64_MAX - 150; },
       "the object id goes beyond the 64-bit range"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case, so one case's changes never reach the next.
    Documents live = home;
    BuildOptions o = with_rooms("客厅");
    c.setup(o, live);
    // refusal runs the lambda and yields the text of the refusal it raised.
    const std::string said = refusal([&] { build(tmpl, live, 16, o); });
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

TEST_F(BulkBuild, ASecondRunReplacesTheFirstBatch) {
  BuildOptions o = with_rooms("客厅,书房");
  // The first batch of 8 zones is what every later run replaces.
  BuildResult first = build(tmpl, home, 8, o);
  for (int64_t zones : {8, 11, 3}) {
    BuildOptions again = with_rooms("客厅,书房");
    BuildResult r = build(tmpl, first.docs, zones, again);
    SCOPED_TRACE(zones);
    EXPECT_EQ(tstat_count(r.docs.devices), static_cast<size_t>(zones));
    EXPECT_EQ(gate(r.docs, zones, r.plan), std::vector<std::string>{});
    // Zones the new run keeps reuse the first batch's device ids, in order.
    for (int64_t n = 0; n < std::min<int64_t>(zones, 8); ++n) EXPECT_EQ(r.plan[n].dev_id, first.plan[n].dev_id);
    if (zones == 11) {
      // With 11 zones, zone 9 is the first new one and starts at the base this run worked out and
      // stored back.
      EXPECT_EQ(r.plan[8].dev_id, *again.dev_base);
    }
    if (zones == 3) {
      for (size_t n = 3; n < 8; ++n) {
        // Shrinking to 3 zones removes the loads of zones 4 to 8 from ClimateSystem.cfg and every
        // mention of them from Locations.json.
        EXPECT_EQ(r.docs.climate.find("loads")->find(std::to_string(first.plan[n].load_id)), nullptr);
        EXPECT_EQ(json::dump_json(r.docs.locations).find(std::to_string(first.plan[n].load_id)), std::string::npos);
      }
    }
  }
  // No zones at all: the batch goes, nothing comes.
  BuildOptions none;
  BuildResult r0 = build(tmpl, first.docs, 0, none);
  EXPECT_TRUE(r0.plan.empty());
  EXPECT_EQ(tstat_count(r0.docs.devices), 0u);
  EXPECT_EQ(gate(r0.docs, 0, r0.plan), std::vector<std::string>{});
}

TEST_F(BulkBuild, DeviceIdsPassOverTakenIds) {
  // Empty registries, so ids start above EMPTY_REGISTRY_BASE: 52220 + 6 = 52226. 52232 would take
  // load 52233, already contained in room 7, so that step is passed over to 52238, then 52244.
  Documents live{parse(R"({"devices":{"$id":"1"},"loads":{"$id":"2"},"rooms":{"$id":"3"}})"),
                 parse(R"({"devices":{"$id":"1"}})"),
                 parse(R"({"Locations":[{"RegistryId":7,"Name":"A","ContainedRegistryIds":[52233]},{"RegistryId":8}]})")};
  BuildOptions o;
  o.room = 7;
  BuildResult r = build(tmpl, live, 3, o);
  EXPECT_EQ(dev_ids(r.plan), (std::vector<int64_t>{52226, 52238, 52244}));  // 52232 + 1 is in room 7
  // Room 8 had no ContainedRegistryIds; after the build it has an empty one.
  EXPECT_EQ(contained(r.docs.locations, 8), "[]");
  // A room without a climate record gets one shaped like the fallback tags,
  // numbered after the zone's device and load.
  const json::Value& room = entry(r.docs.climate, "rooms", 7);
  // The expected start of the new room record: its $id is one more than the $id of load 52227,
  // then the fallback room type, the room id and its loads member.
  const std::string want = R"({"$id":")" + std::to_string(std::stoll(std::string(entry(r.docs.climate, "loads", 52227).find("$id")->as_string())) + 1) +
                R"(","$type":"Crestron.Seawolf.SerializableClimateRoom, Crestron.Seawolf","ID":7,"loads":{"$id":")";
  EXPECT_EQ(json::dump_json(room).substr(0, want.size()), want);
  EXPECT_EQ(gate(r.docs, 3, r.plan), std::vector<std::string>{});

  // An explicit base never lands on a registry device, even one no room lists.
  BuildOptions low;
  // -8 is already a registry device, so zone 2 moves one step on to -2, even though no room lists
  // -8.
  low.dev_base = -8;
  low.room = 52001;
  EXPECT_EQ(build(tmpl, home, 2, low).plan[1].dev_id, -2);
}

TEST_F(BulkBuild, NewRoomsTakeTheProcessorsTags) {
  // Room 52001's record is given its own tags, which a room created for this run must copy.
  json::Value& kitchen = home.climate["rooms"]["52001"];
  kitchen["$type"] = json::Value("Site.Room, Site");
  kitchen["loads"]["$type"] = json::Value("Site.Loads, Site");
  BuildOptions o = with_rooms("餐厅");
  BuildResult r = build(tmpl, home, 2, o);
  const json::Value& room = entry(r.docs.climate, "rooms", 52002);
  EXPECT_EQ(room.find("$type")->as_string(), "Site.Room, Site");
  EXPECT_EQ(room.find("loads")->find("$type")->as_string(), "Site.Loads, Site");
  // The new room's loads map: $id, $type and the refs of the two zones' loads.
  EXPECT_EQ(room.find("loads")->as_object().size(), 4u);  // $id, $type and the two new loads
}

TEST_F(BulkBuild, NamesAndInstances) {
  BuildOptions o;
  o.room = 52001;
  // Instances are obj_base + n·obj_step: zone 1 gets 6701 and zone 100 gets 6800.
  o.obj_base = 6700;
  o.obj_step = 1;
  o.name_prefix = "HVAC-";
  BuildResult r = build(tmpl, home, 100, o);
  EXPECT_EQ(r.plan[6].name, "HVAC-07");
  // Names are padded to two digits and grow past them: zone 7 is "HVAC-07", zone 100 "HVAC-100".
  EXPECT_EQ(r.plan[99].name, "HVAC-100");
  EXPECT_EQ(r.plan[0].obj_id, 6701);
  EXPECT_EQ(r.plan[99].obj_id, 6800);
  EXPECT_EQ(gate(r.docs, 100, r.plan), std::vector<std::string>{});
}

// Each case must raise a refusal whose text equals the given message exactly.
TEST_F(BulkBuild, Refusals) {
  Documents no_device = tmpl;
  no_device.climate["devices"] = parse(R"({"$id":"2"})");
  Documents no_load = tmpl;
  no_load.climate["loads"] = parse(R"({"$id":"2"})");
  Documents no_rooms = home;
  no_rooms.climate.as_object().erase("rooms");
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {"template without a device", [&] { BuildOptions o; build(no_device, home, 2, o); },
       "template has no thermostat to clone"},
      {"template without a load", [&] { BuildOptions o; build(no_load, home, 2, o); }, "template thermostat has no load"},
      {"step 0", [&] { BuildOptions o; o.dev_step = 0; build(tmpl, home, 2, o); }, "--dev-step must be 1 or more"},
      {"no rooms map", [&] { BuildOptions o; build(tmpl, no_rooms, 2, o); },
       "ClimateSystem.cfg of this processor has no rooms map -- refusing to build on an incomplete configuration"},
      {"counts", [&] { BuildOptions o = with_rooms("客厅:6,中庭:4"); build(tmpl, home, 10, o); },
       "no room named '中庭'.  available: 全屋=1001, 客厅=52001, 餐厅=52002, 厨房=52003, 主卧=52004, 次卧=52005, "
       "儿童房=52006, 书房=52007, 客卫=52008, 主卫=52009, 衣帽间=52010, 阳台=52011, 玄关=52012, 影音室=52013, "
       "地下室=52014"},
      {"sum", [&] { BuildOptions o = with_rooms("客厅:6,书房:3"); build(tmpl, home, 10, o); },
       "每间台数加起来是 9，但这次要加 10 台。改一下台数，或改 --zones。"},
      {"sum beyond 64 bits", [&] { BuildOptions o = with_rooms("客厅:9223372036854775000,书房:5000"); build(tmpl, home, 10, o); },
       "每间台数加起来是 9223372036854775807，但这次要加 10 台。改一下台数，或改 --zones。"},
      {"room", [&] { BuildOptions o; o.room = 4242; build(tmpl, home, 1, o); },
       "room 4242 is not on this processor.  Run --list-rooms to see which rooms exist, then pass --rooms with one "
       "of those (a room is created in the CH app, this tool only puts thermostats into rooms that are already "
       "there)."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.run), c.message) << c.what;
}

// Columns are padded by characters, not bytes: the two-character room name takes the same width as
// two ASCII letters would, and a room missing from `names` shows its bare id. The objects column
// runs from first_obj to first_obj + 6.
TEST(BulkPrintPlan, FixedWidthsCountCharacters) {
  std::vector<PlanRow> plan{{1, 52001, "Bac01", 52061, 52062, 6688, 10101}, {2, 9, "Bac02", 52067, 52068, 6688, 10201}};
  std::map<int64_t, std::string> names{{52001, "客厅"}};
  std::ostringstream out;
  print_plan(out, plan, &names);
  EXPECT_EQ(out.str(),
            "zone room               name     CH devID  loadID  BACnet dev objects\n"
            "1    客厅(52001)          Bac01    52061     52062   6688       10101..10107\n"
            "2    9                  Bac02    52067     52068   6688       10201..10207\n");
  std::ostringstream s;
  // Only the two numeric entries are counted; $id and $type are skipped.
  summarise(s, "devices", parse(R"({"devices":{"$id":"1","$type":"t","5":{},"6":{}}})"), "devices");
  EXPECT_EQ(s.str(), "  devices                  2 entries\n");
}

}  // namespace
}  // namespace klimora::climate_bulk_add
