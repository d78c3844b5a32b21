/*
 * Builders and readers for native_build tests. parse and dump wrap the JSON library, and docs_of
 * keys four documents by their file names. Test inputs come from literals (small_docs,
 * small_template) or from files under the source directory (shipped_template, sample_docs). The
 * remaining helpers find one zone's records in a finished plan through its row's ids, and
 * contained prints a room's ContainedRegistryIds as text.
 */
#include "native_build/test_fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "json/json.h"

namespace klimora::native_build::testing {

json::Value parse(std::string_view text) { return json::parse(text); }
std::string dump(const json::Value& v) { return json::dump_json(v); }

json::Value docs_of(const json::Value& climate, const json::Value& devices, const json::Value& system,
                    const json::Value& locations) {
  // Keyed by the platform file names, in the order payload_of writes them.
  return json::Object{{"ClimateSystem.cfg", climate},
                      {"Devices.cfg", devices},
                      {"SystemConfig.cfg", system},
                      {"Locations.json", locations}};
}

json::Value small_docs() {
  // Room 5 in the climate document, gateway -8 with no children, LargestDistributedGlobalId 300,
  // and locations 1001, 5, 8 and 9 with empty lists.
  return docs_of(parse(R"({"$id":"1","devices":{"$id":"2"},"loads":{"$id":"3"},"rooms":{"$id":"4",)"
                       R"("5":{"$id":"5","$type":"Room","ID":5,"loads":{"$id":"6","$type":"LoadDict"},"scenes":[]}}})"),
                 parse(R"({"$id":"1","devices":{"$id":"2","-8":{"$id":"3","ID":-8,"baseModel":"BACnet-Gateway"}}})"),
                 parse(R"({"$id":"1","gateways":{"$id":"2","-8":{"$id":"3","ID":-8,"ChildDeviceIds":[]}},)"
                       R"("LargestDistributedGlobalId":300})"),
                 parse(R"({"$id":"1","Locations":[)"
                       R"({"$id":"2","RegistryId":1001,"Name":"全屋","ContainedRegistryIds":[]},)"
                       R"({"$id":"3","RegistryId":5,"Name":"客厅","ContainedRegistryIds":[]},)"
                       R"({"$id":"4","RegistryId":8,"Name":"书房","ContainedRegistryIds":[]},)"
                       R"({"$id":"5","RegistryId":9,"Name":"卧室","ContainedRegistryIds":[]}]})"));
}

json::Value docs_from(const NativePlan& plan) {
  return docs_of(plan.climate, plan.devices, plan.system, plan.locations);
}

NativeTemplate small_template() {
  std::string caps;
  const std::pair<int, int> points[] = {{1, 10101}, {2, 10102}, {3, 10102}, {4, 10102}, {5, 10104},
                                        {6, 10103}, {27, 10106}, {28, 10105}, {81, 10107}, {82, 10107}};
  // Capability $ids run 12 to 21, between DeviceSpec's 11 and Capabilities' 22, so every $id in
  // the template stays unique.
  int id = 12;
  for (auto [cap, obj] : points)
    caps += ",\"" + std::to_string(cap) + "\":{\"$id\":\"" + std::to_string(id++) + "\",\"Capability\":" +
            std::to_string(cap) + ",\"ObjectId\":" + std::to_string(obj) + "}";
  // The device's load and loads refer by $ref to load $id 30, which is assigned to template room
  // 77.
  std::string text =
      R"({"device":{"$id":"10","$type":"BACnetDevice","ID":7001,"name":"T","DeviceSpec":{"$id":"11",)"
      R"("ObjectId":6688,"Priority":8,"Capabilities":{"$id":"22")" +
      caps +
      R"(}},"load":{"$ref":"30"},"loads":[{"$ref":"30"}]},)"
      R"("load":{"$id":"30","$type":"Load","ID":7002,"parentDeviceID":7001,"assignedRoomID":77,"name":"T"},)"
      R"("device_entry":{"$id":"40","$type":"Entry","ID":7001,"name":"T","parentDeviceID":-8,)"
      R"("baseModel":"BACnet-TSTAT","gatewayID":-8},)"
      R"("room":{"$id":"50","$type":"TplRoom","ID":77,"loads":{"$id":"51","$type":"TplLoadDict"},"scenes":[]}})";
  return load_native_template(text, "tpl.json");
}

namespace {
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file fails the test with the path named instead of parsing an empty text.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
std::string source_dir() {
  // When unset, paths are resolved against the working directory.
  const char* dir = std::getenv("KLIMORA_SOURCE_DIR");
  return dir ? dir : ".";
}
}  // namespace

NativeTemplate shipped_template() {
  std::string path = source_dir() + "/resources/templates/bacnet-native/template.json";
  return load_native_template(read_file(path), path);
}

json::Value sample_docs(std::string_view sample) {
  std::string base = source_dir() + "/sim/samples/" + std::string(sample) + "/user/Data/";
  // Invalid UTF-8 in sample files is replaced rather than rejected.
  auto doc = [&](const std::string& rel) { return json::parse_bytes(read_file(base + rel), json::Utf8Errors::Replace); };
  return docs_of(doc("Configuration/ClimateSystem.cfg"), doc("Configuration/Devices.cfg"),
                 doc("Configuration/SystemConfig.cfg"), doc("Subsystem/Locations.json"));
}

namespace {
// The first row for the zone; a missing zone throws, naming it.
const NativePlanRow& row_of(const NativePlan& plan, int64_t zone) {
  for (const auto& row : plan.plan)
    if (row.zone == zone) return row;
  throw std::runtime_error("no row for zone " + std::to_string(zone));
}
}  // namespace

const json::Value& device_of(const NativePlan& plan, int64_t zone) {
  return *plan.climate.find("devices")->find(std::to_string(row_of(plan, zone).dev_id));
}
const json::Value& load_of(const NativePlan& plan, int64_t zone) {
  // value() throws std::bad_optional_access when the row has no load id.
  return *plan.climate.find("loads")->find(std::to_string(row_of(plan, zone).load_id.value()));
}
const json::Value& entry_of(const NativePlan& plan, int64_t zone) {
  return *plan.devices.find("devices")->find(std::to_string(row_of(plan, zone).dev_id));
}

std::string contained(const json::Value& locations, int64_t rid) {
  // The first location with that RegistryId gives the answer; "(none)" when no location matches.
  for (const auto& loc : locations.find("Locations")->as_array())
    if (loc.find("RegistryId") && loc.find("RegistryId")->get_int() == rid)
      return dump(*loc.find("ContainedRegistryIds"));
  return "(none)";
}

}  // namespace klimora::native_build::testing
