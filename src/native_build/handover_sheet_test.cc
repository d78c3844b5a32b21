/*
 * Tests the hand-over sheet from start to end. It checks how `csv_field` quotes cells and guards
 * formulas and how `capabilities_text` groups capabilities. It builds a sheet with
 * `handover_sheet` from a climate document and a locations document, then checks the CSV from
 * `sheet_csv` and the JSON from `sheet_json`, including the optional gateway column and the
 * language switch. Two shared fixtures feed most tests: the `CLIMATE`/`LOCATIONS` texts, and
 * `awkward_sheet`, built by hand. A local reference writer, `whole_text_csv`, lets the piecewise
 * writer be compared byte for byte.
 */
#include "native_build/handover_sheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "json/json.h"

namespace klimora::native_build {
namespace {

// Each case traces one rule. A comma, quote, LF or CR wraps the cell in quotes and doubles inner
// quotes. A leading `=`, `+`, `-`, `@`, CR or tab gets an apostrophe, and the CR case is then also
// quoted. An `=` that does not lead is left alone. A non-text cell such as `-5` is never guarded.
TEST(HandoverSheet, CsvFieldQuotesAndDefusesFormulas) {
  struct Case {
    const char* in;
    bool text;
    const char* out;
  } cases[] = {
      {"客厅", true, "客厅"},
      {"", true, ""},
      {"a,b", true, "\"a,b\""},
      {"say \"hi\"", true, "\"say \"\"hi\"\"\""},
      {"two\nlines", true, "\"two\nlines\""},
      {"cr\rhere", true, "\"cr\rhere\""},
      {"=HYPERLINK(\"x\")", true, "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", true, "'+1"},
      {"-2", true, "'-2"},
      {"@SUM(A1)", true, "'@SUM(A1)"},
      {"\r=2+3", true, "\"'\r=2+3\""},
      {"\t=2+3", true, "'\t=2+3"},
      {"a=b", true, "a=b"},
      {"-5", false, "-5"},  // a number stays a number
  };
  // Streaming `c.in` names the failing input in the report.
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in, c.text), c.out) << c.in;
}

// An empty list gives an empty string. Capabilities sharing one name collapse into one group with
// their numbers joined by `/`. 81 and 82 join one group even with 99 between them. An unknown 99
// gets a generic label of its own, and groups are separated by `"; "`.
TEST(HandoverSheet, CapabilitiesGroupedByName) {
  EXPECT_EQ(capabilities_text({}), "");
  EXPECT_EQ(capabilities_text({1}), "当前温度 (1)");
  EXPECT_EQ(capabilities_text({2, 3, 4}), "设定温度 (2/3/4)");
  EXPECT_EQ(capabilities_text({81, 99, 82}), "开关 (81/82); 能力 99 (99)");
}

// Two zones: zone 2 fully bound with a formula-like name and a room without
// a name; zone 1 with a null point, a point outside its objects and a
// capability given as text; a device with no zone is left out.
const char* CLIMATE = R"({
 "devices": {"$id": "1",
  "5": {"$id": "2", "ID": 5, "name": "", "load": {"$ref": "20"},
        "DeviceSpec": {"ObjectId": 6688, "Capabilities": {
          "a": {"Capability": 1, "ObjectId": 10201}, "b": {"Capability": 2, "ObjectId": 10202},
          "c": {"Capability": 3, "ObjectId": 10202}, "d": {"Capability": 4, "ObjectId": 10202},
          "e": {"Capability": 5, "ObjectId": 10204}, "f": {"Capability": 6, "ObjectId": 10203},
          "g": {"Capability": 27, "ObjectId": 10206}, "h": {"Capability": 28, "ObjectId": 10205},
          "i": {"Capability": 81, "ObjectId": 10207}, "j": {"Capability": 82, "ObjectId": 10207}}}},
  "7": {"$id": "3", "ID": 7, "name": "卧室,\"主\"", "load": {"$ref": "21"},
        "DeviceSpec": {"ObjectId": 6688, "Capabilities": {
          "a": {"Capability": 1, "ObjectId": 10101}, "b": {"Capability": 2, "ObjectId": null},
          "c": {"Capability": 6, "ObjectId": 500}, "d": {"Capability": "28", "ObjectId": 10105}}}},
  "9": {"$id": "4", "ID": 9, "name": "other", "DeviceSpec": {"Capabilities": {}}}},
 "loads": {"$id": "10",
  "50": {"$id": "20", "ID": 50, "name": "=cmd", "assignedRoomID": 300},
  "51": {"$id": "21", "ID": 51, "name": "x", "assignedRoomID": 301}}})";
// Room 300 has no `Name`, and room 301's name carries spaces that the sheet trims (see the
// `z1.room` check).
const char* LOCATIONS = R"({"Locations": [{"RegistryId": 300}, {"RegistryId": 301, "Name": " 主卧 "}]})";

// Device 7 is expected as zone 1 and device 5 as zone 2, matching their object ranges 101xx and
// 102xx rather than their ids.
TEST(HandoverSheet, ZonesObjectsAndCapabilities) {
  auto sheet = handover_sheet(json::parse(CLIMATE), json::parse(LOCATIONS), "10.0.0.9:22", "2027-01-15 08:00:00");
  // Device 9 has no load and so no zone; only two zones remain.
  ASSERT_EQ(sheet.zones.size(), 2u);
  const auto& z1 = sheet.zones[0];
  EXPECT_EQ(z1.zone, 1);
  EXPECT_EQ(z1.name, "卧室,\"主\"");
  EXPECT_EQ(z1.room, "主卧");
  EXPECT_EQ(z1.device_id, 7);
  EXPECT_EQ(z1.load_id, 51);
  // Slot 0 of zone 1 is object 10101 with capability 1.
  EXPECT_EQ(z1.objects[0].object, 10101);
  EXPECT_EQ(z1.objects[0].capabilities, std::vector<int64_t>{1});
  // Slots 1 to 6 stay empty except slot 4, which holds 28 even though it was given as the text
  // `"28"`. Capability 2, with a null object, and capability 6, bound to object 500 outside the
  // zone, are dropped.
  for (size_t i = 1; i < 7; ++i)
    EXPECT_EQ(z1.objects[i].capabilities, i == 4 ? std::vector<int64_t>{28} : std::vector<int64_t>{}) << i;
  const auto& z2 = sheet.zones[1];
  EXPECT_EQ(z2.zone, 2);
  EXPECT_EQ(z2.name, "=cmd");  // the load's name when the device has none
  // Room 300 has no name, so its id as text stands in the room column.
  EXPECT_EQ(z2.room, "300");
  EXPECT_EQ(z2.instance, 6688);
  // Capabilities follow the object they are bound to, not their number. For example, 10203 (slot
  // 2) holds 6 while 10204 (slot 3) holds 5.
  const std::vector<std::vector<int64_t>> want = {{1}, {2, 3, 4}, {6}, {5}, {28}, {27}, {81, 82}};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(z2.objects[i].object, 10201 + static_cast<int64_t>(i));
    EXPECT_EQ(z2.objects[i].capabilities, want[i]) << i;
  }

  std::string csv = sheet_csv(sheet);
  // `rfind(prefix, 0) == 0` is a starts-with test on the fixed leading bytes and the header names.
  ASSERT_EQ(csv.rfind("\xEF\xBB\xBF区号,房间ID,房间,温控器名称,", 0), 0u);
  size_t rows = 0;
  // Counts CRLF pairs. The quoted zone name holds no CRLF, so each pair ends one row: 1 header + 2
  // zones × 7 objects = 15.
  for (size_t p = csv.find("\r\n"); p != std::string::npos; p = csv.find("\r\n", p + 2)) ++rows;
  EXPECT_EQ(rows, 1u + 2 * 7);
  // Zone 1's name has its comma and quotes handled by wrapping and doubling, and room id 301 comes
  // from the load's `assignedRoomID`.
  EXPECT_NE(csv.find("\r\n1,301,主卧,\"卧室,\"\"主\"\"\",7,51,6688,10101,AI 模拟输入,当前温度 (1),10.0.0.9:22,"
                     "2027-01-15 08:00:00\r\n"),
            std::string::npos)
      << csv;
  // Zone 2's formula-like name `=cmd` is guarded with an apostrophe, and the unnamed room shows
  // `300` in both the room id and room columns.
  EXPECT_NE(csv.find("\r\n2,300,300,'=cmd,5,50,6688,10202,AV 模拟值,设定温度 (2/3/4),"), std::string::npos) << csv;

  // The JSON form carries the same processor and the same two zones.
  json::Value j = sheet_json(sheet);
  EXPECT_EQ(j.find("processor")->as_string(), "10.0.0.9:22");
  EXPECT_EQ(j.find("zones")->as_array().size(), 2u);
}

// Without a gateway check, the CSV has no gateway column at all.
TEST(HandoverSheet, GatewayColumnOnlyWhenACheckRan) {
  auto sheet = handover_sheet(json::parse(CLIMATE), json::parse(LOCATIONS), "10.0.0.9:22", "2027-01-15 08:00:00");
  const std::string without = sheet_csv(sheet);
  EXPECT_EQ(without.find("网关上已确认"), std::string::npos);
  // The check covered zone 1 and found 10103 missing; zone 2 it never saw.
  // 10107 it read from another device than the one the zone is bound to.
  sheet.gateway = GatewayConfirmation{"2027-01-15 07:55:00", {10101, 10102, 10103, 10104, 10105, 10106, 10107},
                                      {10101, 10102, 10104, 10105, 10106, 10107},
                                      {{10101, 6688}, {10102, 6688}, {10104, 6688}, {10105, 6688}, {10106, 6688}, {10107, 1234}}};
  const std::string csv = sheet_csv(sheet);
  // Adding the check lengthens only the header by exactly the one extra column: the first CRLF
  // moves by the length of `",网关上已确认"`.
  ASSERT_EQ(csv.find("\r\n"), without.find("\r\n") + std::string(",网关上已确认").size());
  // 10101 was checked, confirmed and read from instance 6688, the zone's own, so its cell is the
  // yes word.
  EXPECT_NE(csv.find(",10101,AI 模拟输入,当前温度 (1),10.0.0.9:22,2027-01-15 08:00:00,是\r\n"), std::string::npos) << csv;
  // 10103 was checked but not confirmed, so its cell is the no word.
  EXPECT_NE(csv.find(",10103,MSV 多态值,,10.0.0.9:22,2027-01-15 08:00:00,否\r\n"), std::string::npos) << csv;
  // 10107 was confirmed, but on instance 1234 rather than the zone's 6688, so it still counts as
  // no.
  EXPECT_NE(csv.find(",10107,MSV 多态值,,10.0.0.9:22,2027-01-15 08:00:00,否\r\n"), std::string::npos) << csv;
  // Zone 2's objects were never checked, so the cell is empty, not no.
  EXPECT_NE(csv.find(",10201,AI 模拟输入,当前温度 (1),10.0.0.9:22,2027-01-15 08:00:00,\r\n"), std::string::npos) << csv;
  json::Value j = sheet_json(sheet);
  EXPECT_EQ(j.find("gateway_time")->as_string(), "2027-01-15 07:55:00");
  // Object slot 2 of zone 1 is 10103, whose no appears in the JSON as well.
  EXPECT_EQ(j.find("zones")->as_array()[0].find("objects")->as_array()[2].find("gateway")->as_string(), "否");
}

TEST(HandoverSheet, InEnglishTheColumnsTypesCapabilitiesAndGatewayCellsAreEnglish) {
  auto sheet = handover_sheet(json::parse(CLIMATE), json::parse(LOCATIONS), "10.0.0.9:22", "2027-01-15 08:00:00");
  // Only 10101 is confirmed. 10102 is checked but unconfirmed, and every other object is
  // unchecked.
  sheet.gateway = GatewayConfirmation{"2027-01-15 07:55:00", {10101, 10102}, {10101}, {{10101, 6688}}};
  const std::string head =
      "\xEF\xBB\xBFZone,Room ID,Room,Thermostat name,Device ID,Load ID,BACnet device instance,Object,Object type,"
      "Bound capabilities,Processor,Exported,Confirmed on gateway\r\n";
  const std::string row1 = "1,301,主卧,\"卧室,\"\"主\"\"\",7,51,6688,10101,AI analog input,Current temperature (1),"
                           "10.0.0.9:22,2027-01-15 08:00:00,yes\r\n";
  const std::string row9 = "2,300,300,'=cmd,5,50,6688,10202,AV analog value,Setpoint (2/3/4),10.0.0.9:22,"
                           "2027-01-15 08:00:00,\r\n";
  // Named, or the thread's language: the same bytes; the names the sheet
  // holds (rooms, thermostats) stay as they are.
  std::string csv;
  {
    // The scope sets the thread's language to English for this block only.
    common::LangScope en(common::Lang::en);
    csv = sheet_csv(sheet);
    EXPECT_EQ(capabilities_text({81, 99, 82}), "Power (81/82); Capability 99 (99)");
    json::Value j = sheet_json(sheet);
    EXPECT_EQ(j.find("title")->as_string(), "BACnet thermostat hand-over sheet");
    const json::Value& o = j.find("zones")->as_array()[0].find("objects")->as_array()[1];
    EXPECT_EQ(o.find("type")->as_string(), "AV analog value");
    EXPECT_EQ(o.find("gateway")->as_string(), "no");
    EXPECT_EQ(std::string(GATEWAY_COLUMN), "Confirmed on gateway");
  }
  // Passing the language explicitly outside the scope yields the same bytes as the scoped call.
  EXPECT_EQ(csv, sheet_csv(sheet, common::Lang::en));
  EXPECT_EQ(csv.rfind(head, 0), 0u) << csv;
  EXPECT_NE(csv.find("\r\n" + row1), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n" + row9), std::string::npos) << csv;
  // 10107 is not in this check's set, so the row ends its type cell with an empty capabilities
  // cell.
  EXPECT_NE(csv.find(",10107,MSV multi-state value,,"), std::string::npos) << csv;
  // Outside the scope the sheet is Chinese again.
  EXPECT_EQ(sheet_csv(sheet).rfind("\xEF\xBB\xBF区号,", 0), 0u);
  // The JSON title also reverts once the scope has ended.
  EXPECT_EQ(sheet_json(sheet).find("title")->as_string(), "BACnet 温控交付单");
}

// The CSV as it was written before it was produced in pieces: the whole
// text at once. The pieces must join to exactly these bytes.
std::string whole_text_csv(const HandoverSheet& sheet) {
  // The reference output: one string built row by row with `csv_field`, opened with the same
  // leading bytes that `sheet_csv` writes.
  std::string out = "\xEF\xBB\xBF";
  auto row = [&](const std::vector<std::pair<std::string, bool>>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      out += csv_field(cells[i].first, cells[i].second);
    }
    out += "\r\n";
  };
  // An absent id becomes an empty cell, as zone 4 in `awkward_sheet` needs.
  auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  std::vector<std::pair<std::string, bool>> head;
  for (auto c : SHEET_COLUMNS) head.emplace_back(std::string(c), true);
  // The gateway header is appended only when the sheet carries a check, matching the extra cell at
  // the end of each row.
  if (sheet.gateway) head.emplace_back(std::string(GATEWAY_COLUMN), true);
  row(head);
  for (const auto& z : sheet.zones)
    for (size_t i = 0; i < z.objects.size(); ++i) {
      const auto& o = z.objects[i];
      // Ids are passed as non-text so they are never guarded. Names, rooms, processor and time are
      // text so a leading `=`, `-` and the like gets the apostrophe.
      std::vector<std::pair<std::string, bool>> cells{{std::to_string(z.zone), false},
           {opt(z.room_id), false},
           {z.room, true},
           {z.name, true},
           {opt(z.device_id), false},
           {opt(z.load_id), false},
           {opt(z.instance), false},
           {std::to_string(o.object), false},
           {std::string(object_type(static_cast<int64_t>(i))), true},
           {capabilities_text(o.capabilities), true},
           {sheet.processor, true},
           {sheet.time, true}};
      // Whether the cell reads yes, no or empty is decided by `gateway_text` from the check, the
      // object and the zone's instance.
      if (sheet.gateway) cells.emplace_back(gateway_text(*sheet.gateway, o.object, z.instance), true);
      row(cells);
    }
  return out;
}

// Five zones whose names and rooms a spreadsheet would read as formulas or
// split, one without ids, and a BACnet check that saw zones 1 and 2.
HandoverSheet awkward_sheet() {
  // Processor, time, no zones and no check; the zones and check are filled in below.
  HandoverSheet sheet{"10.0.0.9:22", "2027-01-15 08:00:00", {}, std::nullopt};
  // Every name and room is picked to trigger quoting, a formula guard or both. `-5` is a room,
  // which is text, so unlike a number it is guarded.
  const char* names[] = {"=1+2", "\r=2+3", "\t@x", "+cmd", "卧室,\"主\""};
  const char* rooms[] = {"@SUM(A1)", "-5", "客厅", "", "two\nlines"};
  for (int64_t n = 1; n <= 5; ++n) {
    SheetZone z;
    z.zone = n;
    z.name = names[n - 1];
    z.room = rooms[n - 1];
    // Zone 4 keeps all its ids empty, to exercise the empty cells.
    if (n != 4) {
      z.room_id = 300 + n;
      z.device_id = 10 + n;
      z.load_id = 50 + n;
      z.instance = 6688;
    }
    for (size_t i = 0; i < 7; ++i) {
      // For example, zone 1 gets 10101 to 10107 and zone 5 gets 10501 to 10507.
      z.objects[i].object = 10000 + 100 * n + 1 + static_cast<int64_t>(i);
      // Only the first two slots carry capabilities: `{1, 99}` and `{2, 99}`.
      if (i < 2) z.objects[i].capabilities = {static_cast<int64_t>(i + 1), 99};
    }
    sheet.zones.push_back(z);
  }
  sheet.gateway = GatewayConfirmation{"2027-01-15 07:55:00", {}, {}, {}};
  // The check covers 10101 to 10207, so zones 1 and 2. Odd objects are confirmed on 6688, so 10101
  // is yes, 10102 is no, and 10301 is empty.
  for (int64_t o = 10101; o <= 10207; ++o) {
    sheet.gateway->checked.insert(o);
    if (o % 2) {
      sheet.gateway->confirmed.insert(o);
      sheet.gateway->confirmed_on[o] = 6688;
    }
  }
  return sheet;
}

// `sheet_csv` and every split of `write_sheet_csv` must give exactly the reference bytes.
TEST(HandoverSheet, CsvInPiecesIsTheWholeTextByteForByte) {
  HandoverSheet with_check = awkward_sheet();
  HandoverSheet without_check = with_check;
  without_check.gateway.reset();
  // A sheet with no zones still writes its header.
  HandoverSheet empty{"h:22", "t", {}, std::nullopt};
  for (const HandoverSheet* sheet : {&with_check, &without_check, &empty}) {
    const std::string whole = whole_text_csv(*sheet);
    EXPECT_EQ(sheet_csv(*sheet), whole);
    // A piece size of 0 is included to show it behaves like 1.
    for (size_t per_piece : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, CSV_ZONES_PER_PIECE}) {
      std::string joined;
      size_t pieces = 0;
      EXPECT_TRUE(write_sheet_csv(*sheet, [&](std::string_view piece) {
        joined.append(piece);
        ++pieces;
        return true;
      }, per_piece));
      EXPECT_EQ(joined, whole) << per_piece;
      const size_t per = std::max<size_t>(per_piece, 1);
      // One piece for the header plus one per group of zones. With 5 zones and 2 per piece that is
      // 1 + 3 = 4; the empty sheet gives 1.
      EXPECT_EQ(pieces, 1 + (sheet->zones.size() + per - 1) / per) << per_piece;
    }
  }
  // The guards are there: every awkward name and room starts with a quote.
  const std::string csv = sheet_csv(with_check);
  // Each cell shows its guard or quoting as it lands between commas in the output.
  for (const char* cell : {",'=1+2,", ",\"'\r=2+3\",", ",'\t@x,", ",'+cmd,", ",'@SUM(A1),", ",'-5,", ",\"two\nlines\","})
    EXPECT_NE(csv.find(cell), std::string::npos) << cell;
  // A sink that stops ends the writing.
  size_t calls = 0;
  // With one zone per piece there would be six calls, but the sink returns false on its second
  // call. No third call follows and the writer returns false.
  EXPECT_FALSE(write_sheet_csv(with_check, [&](std::string_view) { return ++calls < 2; }, 1));
  EXPECT_EQ(calls, 2u);
}

// Each case is an offset and a limit over the five zones of `awkward_sheet`.
TEST(HandoverSheet, PagesOfTheJsonForm) {
  const HandoverSheet sheet = awkward_sheet();
  struct Case {
    size_t offset, limit;
    std::vector<int64_t> zones;
  } cases[] = {
      {0, 2, {1, 2}},      // the first page
      {2, 2, {3, 4}},
      {4, 2, {5}},         // the last page, short
      {5, 2, {}},          // just past the end
      {1000, 100, {}},     // far past it
      {0, 100, {1, 2, 3, 4, 5}},
      {3, SIZE_MAX, {4, 5}},
  };
  for (const auto& c : cases) {
    // `total` stays 5 and `offset` is echoed on every page, even an empty one past the end.
    // `SIZE_MAX` as the limit just reaches the end.
    json::Value j = sheet_json(sheet, c.offset, c.limit);
    std::vector<int64_t> got;
    for (const auto& z : j.find("zones")->as_array()) got.push_back(z.find("zone")->as_int());
    EXPECT_EQ(got, c.zones) << c.offset << "+" << c.limit;
    EXPECT_EQ(j.find("total")->as_int(), 5);
    EXPECT_EQ(j.find("offset")->as_int(), static_cast<int64_t>(c.offset));
    EXPECT_EQ(j.find("processor")->as_string(), "10.0.0.9:22");
    EXPECT_EQ(j.find("gateway_time")->as_string(), "2027-01-15 07:55:00");
  }
  // A zone on a page is the zone in the whole.
  EXPECT_EQ(json::dump_json(sheet_json(sheet, 2, 1).find("zones")->as_array()[0]),
            json::dump_json(sheet_json(sheet).find("zones")->as_array()[2]));
}

// Two empty objects give no zones; the CSV is the header alone, so its first CRLF is its last two
// bytes.
TEST(HandoverSheet, EmptyProcessorGivesHeaderOnly) {
  auto sheet = handover_sheet(json::Value::object(), json::Value::object(), "h:22", "t");
  EXPECT_TRUE(sheet.zones.empty());
  std::string csv = sheet_csv(sheet);
  EXPECT_EQ(csv.find("\r\n"), csv.size() - 2);
}

}  // namespace
}  // namespace klimora::native_build
