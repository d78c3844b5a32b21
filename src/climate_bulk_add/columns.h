// The cells of the wizards' terminal tables (rooms, plan, room totals): text
// padded on the right to a column width. In English the width counts
// terminal columns, so Chinese room names (two columns a character) line up
// under English headings; in Chinese it counts characters, as the wizards'
// Chinese tables have always been laid out. Formatting only; never prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace klimora::climate_bulk_add {

// `text` and blanks up to `width`, in the thread's current language; text
// already as wide is left as it is.
std::string cell(std::string_view text, size_t width);

}  // namespace klimora::climate_bulk_add
