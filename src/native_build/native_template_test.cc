/*
 * Checks template loading and zone building against fixed numbers. Covered are the refusal
 * messages for bad files, cap_offset keys read as integers with the fallback to CAP_OFFSET, and
 * the zone object formula. Capability binding is checked with the built-in table and with a
 * replacing one, then the ids that two builds draw from one Alloc, capture from sample documents,
 * and the shipped template binding all ten points.
 */
#include "native_build/native_template.h"

#include <gtest/gtest.h>

#include "native_build/plan_error.h"
#include "native_build/test_fixtures.h"

namespace klimora::native_build {
namespace {

using testing::dump;
using testing::parse;

// Returns the refusal text, or "(no error)" when the call succeeds, so a missing refusal shows as
// a plain mismatch.
std::string error_of(std::string_view text) {
  try {
    load_native_template(text, "t.json");
  } catch (const PlanError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(LoadTemplate, RefusesTemplatesWithoutDeviceOrLoad) {
  // Four shapes: no device, an empty load, a root that is an array, and a null device; all give
  // the same lacks-device-or-load message.
  const char* bad[] = {R"({"load":{"$id":"1"}})", R"({"device":{"a":1},"load":{}})", R"([1])", R"({"device":null,"load":{"$id":"1"}})"};
  for (const char* text : bad) EXPECT_EQ(error_of(text), "t.json 不是有效模板：缺 device 或 load") << text;
  // For text that is not JSON only the prefix is fixed, because the parser's own wording follows
  // it; rfind at 0 tests for the prefix.
  EXPECT_EQ(error_of("{nope").rfind("t.json 不是有效模板：", 0), 0u);
}

// Text keys "1" and "5" come back as integers 1 and 5.
TEST(LoadTemplate, ReadsCapOffsetKeysAsIntegers) {
  NativeTemplate t = load_native_template(R"({"device":{"a":1},"load":{"$id":"1"},"cap_offset":{"1":0,"5":2}})", "t");
  EXPECT_EQ(t.cap_offset, (CapOffset{{1, 0}, {5, 2}}));
  // With its own table offsets() returns that table's address; without one it returns the shared
  // CAP_OFFSET itself.
  EXPECT_EQ(&t.offsets(), &t.cap_offset);
  NativeTemplate plain = load_native_template(R"({"device":{"a":1},"load":{"$id":"1"}})", "t");
  EXPECT_EQ(&plain.offsets(), &CAP_OFFSET);
  // A file without `room` leaves it null.
  EXPECT_TRUE(plain.room.is_null());
}

// zone 16: 10000 + 1600 + 1 = 11601, so object[6] is 11607.
TEST(ZoneObjects, SevenConsecutiveNumbers) {
  EXPECT_EQ(zone_objects(1).base, 10101);
  EXPECT_EQ(zone_objects(16).object[6], 11607);
}

// Builds a DeviceSpec with instance 6688 and a Capabilities object holding `$id` "1"; `caps` must
// begin with a comma.
json::Value spec_with(const std::string& caps) { return parse(R"({"ObjectId":6688,"Capabilities":{"$id":"1")" + caps + "}}"); }

TEST(BindCapabilities, ZoneOneAndSixteen) {
  NativeTemplate tpl = testing::small_template();
  struct Case {
    int64_t zone;
    std::vector<std::pair<int64_t, int64_t>> bound;
  } cases[] = {
      {1, {{1, 10101}, {2, 10102}, {3, 10102}, {4, 10102}, {5, 10104}, {6, 10103}, {27, 10106}, {28, 10105}, {81, 10107}, {82, 10107}}},
      {16, {{1, 11601}, {2, 11602}, {3, 11602}, {4, 11602}, {5, 11604}, {6, 11603}, {27, 11606}, {28, 11605}, {81, 11607}, {82, 11607}}},
  };
  for (const auto& c : cases) {
    // The spec is copied fresh for each case, so zone 16 binds from the template's numbers and not
    // from zone 1's result.
    json::Value spec = *tpl.device.find("DeviceSpec");
    Binding b = bind_capabilities(spec, c.zone);
    EXPECT_EQ(b.base, zone_objects(c.zone).base);
    EXPECT_EQ(b.bound, c.bound) << "zone " << c.zone;
    // The edit lands in the spec as well: capability 81 at offset 6 gives base + 6.
    EXPECT_EQ(*spec.find("Capabilities")->find("81")->find("ObjectId"), json::Value(zone_objects(c.zone).base + 6));
  }
}

TEST(BindCapabilities, TextNumbersBindUnknownAndUnboundPointsStay) {
  // a binds from text "1"; b has no offset; c is unbound (null); d has no ObjectId; $x is
  // metadata; e is not a number.
  json::Value spec = spec_with(R"(,"a":{"Capability":"1","ObjectId":5},"b":{"Capability":99,"ObjectId":7},)"
                               R"("c":{"Capability":2,"ObjectId":null},"d":{"Capability":3},"$x":{"Capability":4,"ObjectId":1},)"
                               R"("e":{"Capability":"x","ObjectId":1})");
  Binding b = bind_capabilities(spec, 2);
  // Only point a binds, zone 2 base 10201 plus offset 0.
  EXPECT_EQ(b.bound, (std::vector<std::pair<int64_t, int64_t>>{{1, 10201}}));
  // The dump shows key order kept and every point other than a unchanged.
  EXPECT_EQ(dump(*spec.find("Capabilities")),
            R"({"$id":"1","a":{"Capability":"1","ObjectId":10201},"b":{"Capability":99,"ObjectId":7},)"
            R"("c":{"Capability":2,"ObjectId":null},"d":{"Capability":3},"$x":{"Capability":4,"ObjectId":1},)"
            R"("e":{"Capability":"x","ObjectId":1}})");
}

// A template table replaces CAP_OFFSET instead of merging with it: capability 81, absent from
// {1:0, 5:2}, keeps 10107.
TEST(BindCapabilities, ATemplateTableReplacesTheWholeTable) {
  json::Value spec = spec_with(R"(,"1":{"Capability":1,"ObjectId":10101},"5":{"Capability":5,"ObjectId":10104},)"
                               R"("81":{"Capability":81,"ObjectId":10107})");
  bind_capabilities(spec, 3, CapOffset{{1, 0}, {5, 2}});
  const json::Value& caps = *spec.find("Capabilities");
  EXPECT_EQ(*caps.find("1")->find("ObjectId"), json::Value(10301));
  // Capability 5 takes the template's offset 2, so zone 3 gives 10301 + 2 = 10303, not 10304.
  EXPECT_EQ(*caps.find("5")->find("ObjectId"), json::Value(10303));
  EXPECT_EQ(*caps.find("81")->find("ObjectId"), json::Value(10107));
}

TEST(Build, TwoZonesShareTheInstanceAndEachDeviceNamesItsOwnLoad) {
  NativeTemplate tpl = testing::small_template();
  // The Alloc starts at 100, so the first copied object takes `$id` "100".
  Alloc alloc(100);
  BuiltZone a = build(1, 301, 302, 5, "客厅-1", tpl.device, tpl.load, alloc);
  BuiltZone b = build(2, 303, 304, 5, "客厅-2", tpl.device, tpl.load, alloc);
  // build never touches DeviceSpec's ObjectId, so both zones keep the template's instance number.
  EXPECT_EQ(*a.device.find("DeviceSpec")->find("ObjectId"), *b.device.find("DeviceSpec")->find("ObjectId"));
  EXPECT_EQ(*a.device.find("ID"), json::Value(301));
  EXPECT_EQ(*a.device.find("name"), json::Value("客厅-1"));
  // Device 100..112 (13 objects), load 113; then zone 2 from 114.
  EXPECT_EQ(*a.device.find("$id"), json::Value("100"));
  EXPECT_EQ(*a.load.find("$id"), json::Value("113"));
  EXPECT_EQ(*b.device.find("$id"), json::Value("114"));
  EXPECT_EQ(dump(*a.device.find("load")), R"({"$ref":"113"})");
  // Zone 2's device takes 114..126, so its load is "127".
  EXPECT_EQ(dump(*b.device.find("loads")), R"([{"$ref":"127"}])");
  // The load's ID, parent device, room and name all come from the build arguments.
  EXPECT_EQ(dump(b.load), R"({"$id":"127","$type":"Load","ID":304,"parentDeviceID":303,"assignedRoomID":5,"name":"客厅-2"})");
  EXPECT_EQ(a.base, 10101);
  // Zone 2's capability 1 is object 10201.
  EXPECT_EQ(b.bound.front(), (std::pair<int64_t, int64_t>{1, 10201}));
  // The template itself is untouched.
  EXPECT_EQ(*tpl.device.find("$id"), json::Value("10"));
}

TEST(Build, ADeviceThatCarriesARoomGetsTheZonesRoom) {
  NativeTemplate tpl = testing::small_template();
  // An integer room on the template device marks that it carries a room.
  tpl.device.as_object().set("assignedRoomID", 77);
  Alloc alloc(1);
  // The template's 77 is replaced by the zone's room 9.
  EXPECT_EQ(*build(1, 1, 2, 9, "x", tpl.device, tpl.load, alloc).device.find("assignedRoomID"), json::Value(9));
}

TEST(Build, RefusesATemplateItCannotBuildFrom) {
  NativeTemplate tpl = testing::small_template();
  Alloc alloc(1);
  json::Value no_spec = tpl.device;
  // A device without DeviceSpec and a load without `$id` are each refused.
  no_spec.as_object().erase("DeviceSpec");
  EXPECT_THROW(build(1, 1, 2, 5, "x", no_spec, tpl.load, alloc), PlanError);
  json::Value no_id = tpl.load;
  no_id.as_object().erase("$id");
  EXPECT_THROW(build(1, 1, 2, 5, "x", tpl.device, no_id, alloc), PlanError);
}

TEST(TemplateFromHost, CapturesDeviceLoadEntryAndGateway) {
  json::Value docs = testing::sample_docs("home");
  // The sample documents hold device 52061 whose load has ID 52062.
  NativeTemplate tpl = template_from_host(docs, 52061);
  EXPECT_EQ(*tpl.device.find("ID"), json::Value(52061));
  EXPECT_EQ(*tpl.load.find("ID"), json::Value(52062));
  EXPECT_EQ(dump(tpl.source), R"({"host":"","device":52061,"load":52062})");
  // Taken from the device's DeviceSpec ObjectId.
  EXPECT_EQ(tpl.object_instance, json::Value(6688));
  EXPECT_EQ(tpl.cap_offset, CAP_OFFSET);
  EXPECT_EQ(*tpl.device_entry.find("baseModel"), json::Value("BACnet-TSTAT"));
  EXPECT_FALSE(tpl.gateway_entry.is_null());
  // Capture never fills the room template.
  EXPECT_TRUE(tpl.room.is_null());
}

TEST(TemplateFromHost, Failures) {
  // Climate document only; the other three documents are empty objects.
  json::Value docs = testing::docs_of(
      parse(R"({"devices":{"7":{"ID":7,"load":{"$ref":"40"}},"8":{}},"loads":{"1":{"$ref":"40"},"2":{"$id":"41"}}})"),
      parse("{}"), parse("{}"), parse("{}"));
  struct Case {
    int64_t dev;
    const char* message;
  } cases[] = {
      {9, "ClimateSystem.cfg 里没有设备 9"},
      {8, "ClimateSystem.cfg 里没有设备 8"},
      {7, "设备 7 的 load 引用 '40' 找不到对应负载"},
  };
  for (const auto& c : cases) {
    try {
      template_from_host(docs, c.dev);
      ADD_FAILURE() << "no error for " << c.dev;
    } catch (const PlanError& e) {
      // Messages are compared in full, including the quoted reference.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The shipped data file must bind all ten table entries under its own offsets and carry a room
// record for the last-resort room template.
TEST(Template, ShippedTemplateLoadsWithAllTenPointsBound) {
  NativeTemplate tpl = testing::shipped_template();
  json::Value spec = *tpl.device.find("DeviceSpec");
  EXPECT_EQ(bind_capabilities(spec, 1, tpl.offsets()).bound.size(), 10u);
  EXPECT_TRUE(tpl.room.is_object());
}

}  // namespace
}  // namespace klimora::native_build
