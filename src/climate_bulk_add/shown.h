// How the clone engine writes values inside its English check texts and its
// refusals: a text in single quotes ('客厅'), a value as the operator reads it
// (None for a missing one), and bracketed id lists. Pure formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "json/json.h"
#include "json/value.h"

namespace klimora::climate_bulk_add {

// A text quoted the way the engine's messages have always shown tokens.
using common::quoted;
// A value as plain text: a string as itself, null or missing as None,
// booleans as True/False, numbers in decimal, containers in compact JSON.
using json::shown;
// A value as it stands inside a list: strings quoted, everything else shown.
std::string shown_in_list(const json::Value* v);
// "[52237, 52243]" of the first `limit` ids; "-" when there are none.
std::string id_list(const std::vector<int64_t>& ids, size_t limit = 8);
// "[a, b]" of already formatted items; "[]" when empty.
std::string bracketed(const std::vector<std::string>& items);

}  // namespace klimora::climate_bulk_add
