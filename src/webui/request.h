// Reading the page's request members the lenient way the page may send them:
// texts, numbers as texts, whole numbers as numbers or texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace klimora::webui {

// The member as text: a string as it is, a number written out, anything
// else (absent, null, false) as "".
std::string text_member(const json::Value& req, std::string_view key);
// A whole number: a JSON number cut towards zero, or a text of a whole number.
// Lenient as the page may send counts (2.0, "3"); the planner's `to_int`
// refuses fractions because it reads ids from documents.
std::optional<int64_t> whole_number(const json::Value& v);
// The member as a list: its items when it is a non-empty array, else none.
const json::Array* list_member(const json::Value& req, std::string_view key);

// The most values a request may hold: a room, a count and a name per zone
// at the most zones, and room to spare. What a request costs in memory once
// read follows from it, whatever its bytes.
inline constexpr size_t MAX_REQUEST_VALUES = 250000;
// Whether the body can be a request at all, told from its bytes before any
// of it is built: it opens an object and holds no more than
// MAX_REQUEST_VALUES values.
bool could_be_request(std::string_view body) noexcept;

}  // namespace klimora::webui
