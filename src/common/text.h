// Text helpers that behave as the operator expects of names typed on site:
// trimming removes every kind of blank (the full-width one included), widths
// and cuts count characters, not bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"

namespace klimora::common {

// Removes leading and trailing white space: ASCII blanks and control
// separators, and Unicode spaces (U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000, U+0085).
std::string trim(std::string_view s);
// The first character of UTF-8 text that has no place in a name: a control
// character (C0, DEL, C1), a bidirectional embedding, override or isolate
// (U+202A..U+202E, U+2066..U+2069), or U+FFFD (what an undecodable byte or a
// lone surrogate became). Nothing when there is none.
std::optional<uint32_t> unfit_name_char(std::string_view s);
// A name read from elsewhere (the processor's rooms) made fit as a typed one
// must be: every unfit character and every kind of blank becomes one plain
// blank, runs of them one, and the ends are trimmed. The result passes
// unfit_name_char.
std::string fit_name(std::string_view s);
// "U+202E": how a message names a character.
std::string code_point_text(uint32_t cp);
// Whether s is non-empty and made only of the ASCII digits 0-9.
bool all_digits(std::string_view s) noexcept;
// The trimmed, non-empty items of a list the operator typed with ASCII
// commas between them ("1, 2,,3" gives "1", "2", "3").
std::vector<std::string> comma_items(std::string_view s);
// Every `from` in s replaced by `to` (a full-width comma by ",", say).
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// ASCII letters lower-cased; everything else as it is.
std::string lower_ascii(std::string_view s);
// A text quoted as the messages of the engines and the planner show a token:
// in single quotes (double ones when the text holds a single quote and no
// double one), backslash, the quote, line breaks, tabs and other control
// characters escaped.
std::string quoted(std::string_view s);
// The number of characters (code points) of UTF-8 text.
size_t char_count(std::string_view s);
// The columns UTF-8 text takes in a terminal: East Asian wide and
// full-width characters (Chinese among them) take two, combining marks none,
// everything else one.
size_t display_width(std::string_view s);
// The first n characters of UTF-8 text.
std::string first_chars(std::string_view s, size_t n);
// Pads with blanks on the right (or left) to `width` characters.
std::string pad_right(std::string_view s, size_t width);
std::string pad_left(std::string_view s, size_t width);
// Joins with a separator.
template <class C>
std::string join(const C& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& i : items) {
    if (!first) out += sep;
    first = false;
    out += i;
  }
  return out;
}
// The names as a list when there are at most `named`; else the first
// `named` of them and the count ("a、b、c 等 7 个").
Message named_or_counted_message(const std::vector<std::string>& names, size_t named);
// The same, rendered in the current language.
std::string named_or_counted(const std::vector<std::string>& names, size_t named);

}  // namespace klimora::common
