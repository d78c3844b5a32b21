// The hand-over sheet: which BACnet objects belong to which zone on a
// processor as it stands, for the HVAC or controls contractor. For every
// numbered zone its room, thermostat, device and load ids and BACnet device
// instance, and for each of its seven objects the capabilities bound to it,
// named as the template's binding names them. Built from the documents read
// from the processor (never from a plan), written as one CSV that the console
// and the command line share byte for byte. Its texts (column titles, object
// types, capability names) are in the language it is rendered for: the
// thread's current one unless named. Pure: no I/O, no clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"
#include "json/value.h"

namespace klimora::native_build {

struct SheetObject {
  int64_t object = 0;                 // 10000 + 100·zone + 1 + offset
  std::vector<int64_t> capabilities;  // bound to this object, in the device's order
};

struct SheetZone {
  int64_t zone = 0;
  std::optional<int64_t> room_id;  // the load's assignedRoomID
  std::string room;                // the location's name, its id when it has none, "" when unknown
  std::string name;                // the device's name, else the load's
  std::optional<int64_t> device_id, load_id, instance;  // instance: DeviceSpec.ObjectId
  std::array<SheetObject, 7> objects;
};

// What the last BACnet check of the HVAC gateway found, when one ran: the
// object numbers it read and, of those, the ones there with the type the
// binding expects, each with the device instance it was read from.
struct GatewayConfirmation {
  std::string time;
  std::set<int64_t> checked, confirmed;
  std::map<int64_t, int64_t> confirmed_on;  // object -> device instance
};

struct HandoverSheet {
  std::string processor;  // host:port
  std::string time;       // local time, "%Y-%m-%d %H:%M:%S"
  std::vector<SheetZone> zones;  // by zone number
  std::optional<GatewayConfirmation> gateway;  // adds the column GATEWAY_COLUMN
};

// The title of one column, rendered in a language; std::string(column) is
// its title in the thread's current language.
struct SheetColumn {
  const char* id;  // of the catalogue
  std::string render(common::Lang lang) const;
  explicit operator std::string() const { return render(common::current_lang()); }
};

// The column a sheet gets when a BACnet check has run: "是" (yes) for an
// object the gateway has with the expected type on the device instance the
// row names, "否" (no) for one it lacks, has with another type or has on
// another device, empty for one the check did not read.
inline constexpr SheetColumn GATEWAY_COLUMN{"sheet.column_gateway_confirmed"};

// The zone table of the climate document (a device is zone n by its bound
// capability 1, later devices win a shared number, as in the console's view)
// with room names from the locations document.
HandoverSheet handover_sheet(const json::Value& climate, const json::Value& locations, std::string processor,
                             std::string time);

// The zones of a climate document whose binding names a BACnet device
// instance (0 … 4194302): zone -> instance, what a BACnet check asks for.
std::map<int64_t, uint32_t> bound_instances(const json::Value& climate);

// The name of one capability of the binding ("当前温度"), or "能力 <n>" for a
// capability outside it.
std::string capability_name(int64_t capability, common::Lang lang = common::current_lang());
// The BACnet object type of an offset 0..6 within a zone ("AI 模拟输入" …).
std::string object_type(int64_t offset, common::Lang lang = common::current_lang());
// The capabilities of one object as the sheet shows them: names in order of
// first appearance, each with its numbers ("设定温度 (2/3/4)"); "" for none.
std::string capabilities_text(const std::vector<int64_t>& capabilities, common::Lang lang = common::current_lang());

// The GATEWAY_COLUMN cell of one object of a zone bound to `instance`.
std::string gateway_text(const GatewayConfirmation& g, int64_t object, std::optional<int64_t> instance,
                         common::Lang lang = common::current_lang());

// Zones written per CSV piece: about a quarter megabyte of text.
inline constexpr size_t CSV_ZONES_PER_PIECE = 256;

// The column titles of the CSV, in order.
extern const std::array<SheetColumn, 12> SHEET_COLUMNS;

// One CSV field: quoted when it holds a quote, comma, CR or LF (quotes
// doubled). A text field that a spreadsheet would read as a formula (first
// character =, +, - or @) gets a single quote in front.
std::string csv_field(std::string_view text, bool is_text);

// UTF-8 with a byte-order mark, CRLF line ends, a header row and one row per
// object (seven per zone).
std::string sheet_csv(const HandoverSheet& sheet, common::Lang lang = common::current_lang());

// The same CSV in pieces, as it is produced, so that a large sheet is never
// held whole as text: the byte-order mark and header row, then the rows of
// the zones [first, first + count) (those past the end are left out).
// Joined in order, the pieces are sheet_csv byte for byte.
std::string sheet_csv_head(const HandoverSheet& sheet, common::Lang lang = common::current_lang());
std::string sheet_csv_zones(const HandoverSheet& sheet, size_t first, size_t count,
                            common::Lang lang = common::current_lang());
// Hands the whole CSV to `sink` piece by piece, `zones_per_piece` zones at a
// time (at least one); stops early, answering false, when `sink` does.
bool write_sheet_csv(const HandoverSheet& sheet, const std::function<bool(std::string_view)>& sink,
                     size_t zones_per_piece = CSV_ZONES_PER_PIECE, common::Lang lang = common::current_lang());

// The sheet as the console's reply carries it, one page of zones at a time:
// the zones [offset, offset + limit) in zone order (none past the end), with
// "total" the count of all zones, and "offset" and "limit" as asked; "title"
// is the sheet's title for a printed page.
json::Value sheet_json(const HandoverSheet& sheet, size_t offset = 0,
                       size_t limit = std::numeric_limits<size_t>::max(), common::Lang lang = common::current_lang());

// Local time of a Unix time as "%Y-%m-%d %H:%M:%S".
std::string sheet_time_text(double epoch);

}  // namespace klimora::native_build
