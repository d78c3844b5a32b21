/*
 * Counts, cuts, pads, cleans and quotes UTF-8 text by characters rather than by bytes. A private
 * decoder, code_point, returns the code point at an offset and its length in bytes, which is never
 * zero. trim, char_count, first_chars, the pad functions, unfit_name_char and fit_name all walk
 * text with it, so each step moves forward. display_width decodes on its own and weighs each code
 * point with the wide and combining tables. lower_ascii, all_digits, replace_all and quoted work
 * byte by byte and only act on ASCII; comma_items splits on ASCII commas and cleans each piece
 * with trim.
 */
#include "common/text.h"

#include <cstdint>
#include <cstdio>

namespace klimora::common {

namespace {

// Decodes the code point at s[i] and its length in bytes (valid UTF-8 assumed;
// a stray byte counts as one character).
uint32_t code_point(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: below 0x80 gives 1, from 0xC0 gives 2, from 0xE0 gives 3 and
  // from 0xF0 gives 4. A continuation byte (0x80..0xBF) met in the lead position counts as a
  // character of one byte.
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of s is read as one byte, so the loop below never reads past the
  // end; "\xE5" alone gives n=1 and cp=0xE5.
  if (i + n > s.size()) n = 1;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte adds its low 6 bits. For example, "\xC2\xA0" gives (0x02 << 6) | 0x20 =
  // 0xA0.
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

bool is_space(uint32_t cp) {
  // Besides the spaces the header lists, 0x1C..0x1F also count as blanks, so trim and fit_name
  // remove them.
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!is_space(code_point(s, begin, &len))) break;
    begin += len;
  }
  // end starts at begin, so text made only of blanks gives begin == end and an empty result.
  size_t end = begin;  // one past the last non-space character
  for (size_t i = begin; i < s.size();) {
    size_t len;
    bool space = is_space(code_point(s, i, &len));
    i += len;
    // end moves only past a non-blank character. In "a b " it stops at 3, just after "b", so the
    // inner blank stays and the trailing one is dropped.
    if (!space) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // n counts steps, not bytes, and each step takes at least one byte, so "客厅ab" (8 bytes) counts
  // 4.
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    code_point(s, i, &len);
    i += len;
  }
  return n;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // The loop stops after n characters or at the end, whichever comes first, so first_chars("ab",
  // 48) gives "ab".
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    code_point(s, i, &len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

Message named_or_counted_message(const std::vector<std::string>& names, size_t named) {
  if (names.size() <= named) return Message("common.names", {{"names", names}});
  std::vector<std::string> first(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(named));
  // "n" is the total number of names, not the number left over.
  return Message("common.names_and_more", {{"names", std::move(first)}, {"n", names.size()}});
}

std::string named_or_counted(const std::vector<std::string>& names, size_t named) {
  return named_or_counted_message(names, named).text();
}

std::string pad_right(std::string_view s, size_t width) {
  size_t n = char_count(s);
  std::string out(s);
  // Width counts characters, not terminal columns: pad_right("客厅", 4) adds 2 blanks, even though
  // the result takes 6 columns.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, size_t width) {
  size_t n = char_count(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

bool all_digits(std::string_view s) noexcept {
  // The empty string is not counted as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint32_t> unfit_name_char(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    uint32_t cp = code_point(s, i, &len);
    i += len;
    // A stray byte 0x80..0x9F decodes to itself and is rejected here as a C1 control, while a
    // stray byte 0xA0..0xBF passes.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
        cp == 0xFFFD)
      return cp;
  }
  return std::nullopt;
}

std::string fit_name(std::string_view s) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const uint32_t cp = code_point(s, i, &len);
    // Each character is tested with unfit_name_char on its own bytes, so the output cannot fail
    // that same rule.
    const bool unfit = unfit_name_char(s.substr(i, len)).has_value() || is_space(cp);
    if (unfit) {
      blank = true;
    } else {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string code_point_text(uint32_t cp) {
  char buf[16];
  // %04X pads to at least four hex digits; code points above 0xFFFF print with five or six.
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

std::vector<std::string> comma_items(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The `<=` gives one more pass after the last comma, which reads the final item. "" and ",," go
  // through this way and give no items.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    // trim also removes U+3000, so an item that is only a full-width blank is dropped.
    std::string item = trim(s.substr(start, comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  // The search resumes after the matched text, so replaced text is never scanned again: "a--b--"
  // becomes "a-b-".
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s.substr(start, at - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

namespace {

bool wide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool combining(uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F);
}

}  // namespace

size_t display_width(std::string_view s) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits 110, 1110 and 11110 give lengths 2, 3 and 4; any other byte counts
    // as one.
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // 0x3F >> (n - 1) gives the lead-byte masks 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
    uint32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    // A sequence cut by the end is decoded from the bytes that are there. i still moves by n,
    // which ends the loop.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    // Combining marks are checked first, so "e" followed by U+0301 takes 1 column and "ＡＢ" takes
    // 4.
    cols += combining(c) ? 0 : wide(c) ? 2 : 1;
  }
  return cols;
}

std::string quoted(std::string_view s) {
  // Double quotes are used only when the text has a single quote and no double quote, so "it's" is
  // shown as "it's" in double quotes with nothing escaped.
  const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += q;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

}  // namespace klimora::common
