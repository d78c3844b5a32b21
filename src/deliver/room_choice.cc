/*
 * Turns the operator's typed room list into room ids and zone totals per room. rewrite_positions
 * replaces typed row positions with room ids before the list is split and resolved. room_totals
 * takes that split list and the resolved rooms, then gives each room its zones, either from the
 * typed counts or by spreading them in a mode.
 */
#include "deliver/room_choice.h"

#include <algorithm>
#include <set>

#include "climate_bulk_add/rooms.h"
#include "common/checked.h"
#include "common/exit_request.h"
#include "common/text.h"

namespace klimora::deliver {

namespace {

const std::string_view FULL_COMMA = "，";  // catalogue-exempt: a separator the operator types
const std::string_view FULL_COLON = "：";  // catalogue-exempt: a separator the operator types

// The row a position names, if the head is one.
const controller::RoomRow* row_at(std::string_view head, const std::vector<controller::RoomRow>& rows) {
  // Only one to nine plain digits are read, so stoll cannot overflow; leading zeros are allowed,
  // so "001" names row 1.
  if (head.empty() || head.front() == '-' || !common::all_digits(head) || head.size() > 9) return nullptr;
  const int64_t value = std::stoll(std::string(head));
  if (value < 1 || value > static_cast<int64_t>(rows.size())) return nullptr;
  // A number that is also some room's id stays an id: with a room whose id is 3, "3" never means
  // the third row.
  if (std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.room_id == value; })) return nullptr;
  return &rows[static_cast<size_t>(value - 1)];
}

}  // namespace

std::string rewrite_positions(std::string_view spec, const std::vector<controller::RoomRow>& rows) {
  std::vector<std::string> out;
  // Full-width commas and colons become ASCII first; a rewritten token keeps what followed its
  // colon, so "4：2" with 52162 in the fourth row gives "52162:2".
  for (std::string token : common::comma_items(common::replace_all(spec, FULL_COMMA, ","))) {
    const std::string colons = common::replace_all(token, FULL_COLON, ":");
    const size_t colon = colons.find(':');
    const std::string head = colons.substr(0, colon);
    if (const controller::RoomRow* row = row_at(head, rows)) {
      token = std::to_string(row->room_id);
      if (colon != std::string::npos) token += ":" + colons.substr(colon + 1);
    }
    out.push_back(std::move(token));
  }
  return common::join(out, ",");
}

RoomPlan room_totals(const climate_bulk_add::RoomCounts& split, const std::vector<climate_bulk_add::ResolvedRoom>& rooms,
                     int64_t zones, std::string_view mode) {
  std::vector<int64_t> received(rooms.size(), 0);
  if (split.counts) {
    int64_t sum = 0;
    // The sum saturates instead of wrapping, so counts of INT64_MAX and 17 cannot pass as 16.
    for (int64_t c : *split.counts)
      sum = common::saturating_add(sum, c);
    if (sum != zones)
      throw common::ExitRequest(common::Message("common.counts_sum", {{"sum", sum}, {"zones", zones}}));
    for (size_t i = 0; i < rooms.size() && i < split.counts->size(); ++i) received[i] = (*split.counts)[i];
  } else {
    std::vector<size_t> index(rooms.size());
    for (size_t i = 0; i < index.size(); ++i) index[i] = i;
    // distribute yields one room index per zone; 16 zones over three rooms in block mode gives 6,
    // 5, 5.
    for (size_t i : climate_bulk_add::distribute(zones, index, mode)) ++received[i];
  }
  RoomPlan plan;
  plan.resolved = rooms.size();
  for (size_t i = 0; i < rooms.size(); ++i) {
    if (received[i] == 0) continue;
    // A room named twice is merged at its first place: a, b, a with counts 4, 8, 4 lists room a
    // once, with 8.
    auto same = std::find_if(plan.totals.begin(), plan.totals.end(),
                             [&](const RoomTotal& t) { return t.room_id == rooms[i].id; });
    if (same != plan.totals.end())
      same->zones += received[i];
    else
      plan.totals.push_back({rooms[i].id, rooms[i].name, received[i]});
  }
  return plan;
}

}  // namespace klimora::deliver
