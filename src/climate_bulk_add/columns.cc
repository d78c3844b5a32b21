/*
 * Pads a table cell. In English it counts terminal columns, so "客厅" is 4 wide and gets 4 blanks in
 * a width of 8. Other languages use common::pad_right.
 */
#include "climate_bulk_add/columns.h"

#include "common/message.h"
#include "common/text.h"

namespace klimora::climate_bulk_add {

std::string cell(std::string_view text, size_t width) {
  if (common::current_lang() != common::Lang::en) return common::pad_right(text, width);
  std::string out(text);
  if (const size_t used = common::display_width(text); used < width) out.append(width - used, ' ');
  return out;
}

}  // namespace klimora::climate_bulk_add
