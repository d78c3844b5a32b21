/*
 * Formats values for messages: strings quoted inside lists, id lists cut at a limit and bracketed,
 * and "-" for an empty id list.
 */
#include "climate_bulk_add/shown.h"

#include <cstdio>

#include "json/json.h"

namespace klimora::climate_bulk_add {

std::string shown_in_list(const json::Value* v) {
  if (v && v->is_string()) return quoted(v->as_string());
  return shown(v);
}

std::string id_list(const std::vector<int64_t>& ids, size_t limit) {
  if (ids.empty()) return "-";
  std::vector<std::string> items;
  // Ids past the limit are left out without a marker: ten ids with the default limit show eight.
  for (size_t i = 0; i < ids.size() && i < limit; ++i) items.push_back(std::to_string(ids[i]));
  return bracketed(items);
}

std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace klimora::climate_bulk_add
