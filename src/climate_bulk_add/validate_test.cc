/*
 * Tests for the output check. Each case builds a good set of documents from the shipped template
 * and the live sample, with one room option, then breaks one rule and compares the exact list of
 * texts that validate_output or gate returns. The fixture keeps the plan of the last build so that
 * L and D can spell the load and device ids of zone n. Expected texts are lambdas, called only
 * after check has run, because those ids exist only once the build is done.
 */
#include "climate_bulk_add/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "climate_bulk_add/engine_fixtures.h"
#include "json/json.h"

namespace klimora::climate_bulk_add {
namespace {

using testing::parse;

class BulkValidate : public ::testing::Test {
 protected:
  // A good build of `zones` zones on the home processor, changed by `edit`
  // before the check.
  std::vector<std::string> check(int64_t zones, const std::function<void(Documents&, std::vector<PlanRow>&)>& edit,
                                 int64_t obj_step = 0) {
    BuildOptions o;
    o.rooms = "客厅";
    o.obj_step = obj_step;
    // plan is copied before edit runs, so L and D still see the plan as built even when an edit
    // changes or clears r.plan, as the cut case does.
    BuildResult r = build(testing::shipped_template(), live, zones, o);
    plan = r.plan;
    edit(r.docs, r.plan);
    return validate_output(r.docs.climate, r.docs.devices, r.docs.locations, zones, r.plan);
  }
  // Zones count from 1, so L(1) is plan[0]'s load id; zone must not exceed the size of the last
  // plan.
  std::string L(size_t zone) const { return std::to_string(plan[zone - 1].load_id); }
  std::string D(size_t zone) const { return std::to_string(plan[zone - 1].dev_id); }

  Documents live = testing::sample("home");
  std::vector<PlanRow> plan;
  // Set by one edit and read by that case's expected text, which hands a value from the built
  // documents to the comparison.
  std::string captured;
};

using Texts = std::vector<std::string>;

// The gate checks the references of each of the three documents: a dangling
// $ref in any one of them is refused under that document's name.
TEST_F(BulkValidate, TheGateChecksTheReferencesOfEachDocument) {
  struct Case {
    const char* label;
    // A pointer to member picks which of the three documents the dangling reference goes into, so
    // one loop covers all three.
    json::Value Documents::*doc;
  } cases[] = {
      {"ClimateSystem.cfg", &Documents::climate},
      {"Devices.cfg", &Documents::devices},
      {"Locations.json", &Documents::locations},
  };
  for (const auto& c : cases) {
    BuildOptions o;
    o.rooms = "客厅";
    // A fresh build for each case, so a reference added in an earlier round cannot show up in a
    // later one.
    BuildResult r = build(testing::shipped_template(), live, 3, o);
    // The unedited build must pass first, so the single text after the edit can come only from the
    // added reference.
    ASSERT_EQ(gate(r.docs, 3, r.plan), Texts{}) << c.label;
    (r.docs.*c.doc)["dangling"] = parse(R"({"$ref":"987654"})");
    EXPECT_EQ(gate(r.docs, 3, r.plan), Texts{std::string(c.label) + ": dangling $ref ['987654']"}) << c.label;
  }
}

TEST_F(BulkValidate, InstancesSharedOrOwnPassAMixFails) {
  // Passes both with the default object step and with step 1.
  EXPECT_EQ(check(16, [](auto&, auto&) {}), Texts{});
  EXPECT_EQ(check(16, [](auto&, auto&) {}, 1), Texts{});
  Texts mixed = check(16, [](Documents& d, std::vector<PlanRow>& p) {
    // Only zone 16 is moved off the instance the other zones keep, which makes the mix the check
    // refuses.
    d.climate["devices"][std::to_string(p[15].dev_id)]["DeviceSpec"]["ObjectId"] = json::Value(6700);
  });
  // Six texts: five named duplicates, then one line that sums up the 9 others.
  ASSERT_EQ(mixed.size(), 6u);
  EXPECT_EQ(mixed[0], "BACnet device instance 6688 is claimed by both " + D(1) + " and " + D(2) +
                          " -- either every zone shares 6688 or every zone has its own");
  EXPECT_EQ(mixed[5], "... and 9 more duplicated BACnet device instances");
}

TEST_F(BulkValidate, EachBrokenRuleGivesItsText) {
  struct Case {
    const char* what;
    std::function<void(Documents&, std::vector<PlanRow>&)> edit;
    std::function<Texts()> want;
  };
  Case cases[] = {
      {"two loads and none",
       [](Documents& d, auto& p) {
         // Zone 2's load is moved onto zone 1's device, so device 1 ends with two loads and device
         // 2 with none.
         d.climate["loads"][std::to_string(p[1].load_id)]["parentDeviceID"] = json::Value(p[0].dev_id);
       },
       [&] {
         return Texts{"device " + D(1) + " has 2 climate loads (must be exactly one)",
                      "device " + D(2) + " has 0 climate loads (must be exactly one)"};
       }},
      {"load id on a registry device",
       [](Documents& d, auto& p) { d.devices["devices"][std::to_string(p[2].load_id)] = parse(R"({"baseModel":"Lamp"})"); },
       [&] { return Texts{"load id " + L(3) + " collides with a device id in Devices.cfg"}; }},
      {"shared objects",
       [](Documents& d, auto& p) {
         // Zone 2's first capability gets an object id that makes its objects overlap zone 1's.
         d.climate["devices"][std::to_string(p[1].dev_id)]["DeviceSpec"]["Capabilities"]["1"]["ObjectId"] =
             json::Value(10103);
       },
       [&] {
         return Texts{"devices " + D(1) + " and " + D(2) +
                      " map the same BACnet objects -- one zone would drive the other's registers"};
       }},
      {"room without a climate record",
       [](Documents& d, auto& p) { d.climate["loads"][std::to_string(p[0].load_id)]["assignedRoomID"] = json::Value(52002); },
       [&] { return Texts{"load " + L(1) + " is assigned to room 52002, which has no climate room record"}; }},
      {"room that does not list the load",
       [](Documents& d, auto& p) { d.climate["rooms"]["52001"]["loads"].as_object().erase(std::to_string(p[0].load_id)); },
       [&] { return Texts{"load " + L(1) + " says room 52001 but rooms[52001].loads has no entry for it"}; }},
      {"room entry on the wrong $id and on no load",
       [this](Documents& d, auto& p) {
         // The load's real $id is read before its room entry is replaced, so the expected text can
         // name it.
         captured = std::string(d.climate["loads"][std::to_string(p[0].load_id)]["$id"].as_string());
         d.climate["rooms"]["52001"]["loads"][std::to_string(p[0].load_id)] = parse(R"({"$ref":"999"})");
         // An entry keyed by a load id that does not exist gives the second text.
         d.climate["rooms"]["52001"]["loads"]["77"] = parse(R"({"$ref":"998"})");
       },
       [&] {
         return Texts{"rooms[52001].loads[" + L(1) + "] references $id 999, expected " + captured,
                      "rooms[52001].loads points at load 77, which does not exist"};
       }},
      {"locations",
       [](Documents& d, auto& p) {
         auto& locs = d.locations["Locations"].as_array();
         auto& first = locs[1]["ContainedRegistryIds"].as_array();
         // Zone 1's load is taken out of the second location, leaving it in none.
         first.erase(std::remove(first.begin(), first.end(), json::Value(p[0].load_id)), first.end());
         // Zone 2's load is added to the third location as well, so it ends up listed in both
         // 52001 and 52002.
         locs[2]["ContainedRegistryIds"].as_array().push_back(json::Value(p[1].load_id));
       },
       [&] {
         return Texts{"load " + L(1) + " is listed in 0 locations of Locations.json (must be 1): []",
                      "load " + L(2) + " is listed in 2 locations of Locations.json (must be 1): [52001, 52002]"};
       }},
      {"a load listed twice in its own location counts once",
       [](Documents& d, auto& p) {
         // A repeated id in the same location still counts as one location, so no text is
         // expected.
         d.locations["Locations"].as_array()[1]["ContainedRegistryIds"].as_array().push_back(json::Value(p[0].load_id));
       },
       [&] { return Texts{}; }},
  };
  for (auto& c : cases) {
    Texts got = check(3, c.edit);
    EXPECT_EQ(got, c.want()) << c.what;
  }
}

TEST_F(BulkValidate, AForeignThermostatAndLeftOversCutAtEight) {
  // Another maker's thermostat: kept by the build, not in the plan, not a
  // registry thermostat.
  live.climate["devices"]["60000"] = parse(R"({"$id":"900","ID":60000,"DeviceSpec":{"ObjectId":1}})");
  live.climate["loads"]["60001"] = parse(R"({"$id":"901","ID":60001,"parentDeviceID":60000,"assignedRoomID":52001})");
  live.climate["rooms"]["52001"]["loads"]["60001"] = parse(R"({"$ref":"901"})");
  live.devices["devices"]["60000"] = parse(R"({"ID":60000,"baseModel":"ACME-T"})");
  EXPECT_EQ(check(2, [](auto&, auto&) {}, 1),
            (Texts{"ClimateSystem.cfg devices do not match the plan: 3 present, 2 planned; left over [60000], missing -",
                   "ClimateSystem.cfg loads do not match the plan: 3 present, 2 planned; left over [60001], missing -",
                   "Devices.cfg and ClimateSystem.cfg disagree on the thermostat set: only in Devices.cfg -, only in "
                   "ClimateSystem.cfg [60000]"}));

  // live is restored because check builds from it and the foreign thermostat must not reach the
  // next case.
  live = testing::sample("home");
  // After the plan is cleared, all 10 built devices are left over. The text still says 10 planned,
  // so that count follows zones, not the plan.
  Texts cut = check(10, [](auto&, std::vector<PlanRow>& p) { p.clear(); });
  ASSERT_FALSE(cut.empty());
  std::string eight;
  // The left-over list is expected to stop at the first eight device ids, joined by ", ".
  for (size_t z = 1; z <= 8; ++z) eight += (z > 1 ? ", " : "") + D(z);
  EXPECT_EQ(cut[0], "ClimateSystem.cfg devices do not match the plan: 10 present, 10 planned; left over [" + eight +
                        "], missing -");
}

}  // namespace
}  // namespace klimora::climate_bulk_add
