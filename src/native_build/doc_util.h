// Small readers and writers over the processor's documents shared by the
// planner's files: lenient integer reading, trimming, dictionary creation and
// the platform's file names. Nothing here keeps state or does any I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "controller/paths.h"
#include "json/json.h"
#include "json/value.h"

namespace klimora::native_build {

inline constexpr std::string_view CLIMATE_FILE = controller::CONFIG_FILES[0].name;
inline constexpr std::string_view DEVICES_FILE = controller::CONFIG_FILES[1].name;
inline constexpr std::string_view SYSTEM_FILE = controller::CONFIG_FILES[2].name;
inline constexpr std::string_view LOCATIONS_FILE = controller::CONFIG_FILES[3].name;

using controller::BACNET_GATEWAY;
using controller::BACNET_GATEWAY_KEY;
using controller::WHOLE_HOUSE_ID;

// The value when it is a 64-bit integer, else nothing.
std::optional<int64_t> strict_int(const json::Value* v) noexcept;
// The value read as a whole number: an integer, an integral double, or a
// decimal text (optional sign, blanks around allowed). Else nothing. Stricter
// than the console's `whole_number`, which reads the page's requests and cuts
// a fraction off: the planner reads documents, where 2.5 is no id at all.
std::optional<int64_t> to_int(const json::Value* v) noexcept;
// Decimal text of an integer.
std::string int_text(int64_t v);
// The member as text when it is text, else empty.
std::string_view str_member(const json::Value& obj, std::string_view key) noexcept;
// Whitespace removed at both ends, the Unicode blanks (U+3000 and others)
// included: names typed on a Chinese keyboard often carry them.
using common::trim;
// Whether s is non-empty and made only of the ASCII digits 0-9.
using common::all_digits;
// The value of an all-digit text, or nothing when it does not fit 64 bits.
std::optional<int64_t> digits_value(std::string_view s) noexcept;
// A text written the way the operator has always seen lists of ids: 'a'.
using common::quoted;
// A bracketed list of quoted texts: ['12', '7'].
std::string quoted_list(const std::vector<std::string>& items);
// Any value written as the operator sees it in a message (text as itself,
// null as None, true/false as True/False).
using json::shown;

// The member `key` of `parent` as a dictionary: an absent or null member
// becomes an empty object (an absent one appended at the end). A member of any
// other kind is a malformed document and raises std::runtime_error.
json::Value& ensure_dict(json::Value& parent, std::string_view key);

}  // namespace klimora::native_build
