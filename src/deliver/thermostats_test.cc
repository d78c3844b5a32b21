/*
 * Checks existing_thermostats against small hand-written climate and registry documents: which
 * entries are kept, in what order, and that misshapen input yields an empty list.
 */
#include "deliver/thermostats.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace klimora::deliver {
namespace {

TEST(ExistingThermostats, OnlyBacnetTstatRecordsInClimateOrder) {
  // Entry 80 is another make, 90 has no registry record, 95 is not an object and $id is metadata.
  // That leaves 70, 60 and 96, with 70 first as written.
  const json::Value climate = json::parse(R"({"devices":{
    "$id":"1",
    "70":{"ID":70,"name":"Bac02","DeviceSpec":{"ObjectId":6688}},
    "60":{"ID":60,"name":"Bac01","DeviceSpec":{"ObjectId":6689}},
    "80":{"ID":80,"name":"Other make","DeviceSpec":{"ObjectId":7000}},
    "90":{"ID":90,"name":"Not registered"},
    "95":"not an object",
    "96":{"ID":96}
  }})");
  const json::Value devices = json::parse(R"({"devices":{
    "$id":"1",
    "60":{"baseModel":"BACnet-TSTAT"},
    "70":{"baseModel":"BACnet-TSTAT"},
    "80":{"baseModel":"Other-TSTAT"},
    "96":{"baseModel":"BACnet-TSTAT"}
  }})");
  const auto found = existing_thermostats(climate, devices);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "Bac02");
  EXPECT_EQ(found[0].id, "70");
  EXPECT_EQ(found[0].instance, "6688");
  EXPECT_EQ(found[1].name, "Bac01");
  EXPECT_EQ(found[2].name, "");  // absent values stay empty
  EXPECT_EQ(found[2].instance, "");
}

TEST(ExistingThermostats, MissingOrMisshapenDocumentsHoldNone) {
  for (const char* climate : {"{}", R"({"devices":null})", R"({"devices":[]})", "[]"})
    EXPECT_TRUE(existing_thermostats(json::parse(climate), json::parse(R"({"devices":{}})")).empty()) << climate;
  // A registry document without a devices member yields nothing, even though the climate entry is
  // well formed.
  EXPECT_TRUE(existing_thermostats(json::parse(R"({"devices":{"1":{"ID":1}}})"), json::parse("{}")).empty());
}

}  // namespace
}  // namespace klimora::deliver
