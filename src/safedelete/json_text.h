// The little JSON the file-safety layer speaks: quoting texts for the report,
// the fail-closed line and the broker's requests, and reading the broker's
// replies and the bulk replay file. It is the layer's own copy, since the
// layer links with nothing else of ours; it never allocates beyond its input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klimora::safedelete {

// How characters beyond ASCII are written.
enum class NonAscii { KEEP, ESCAPE };

// `text` as a JSON string literal with its quotes. Control characters,
// the quote and the backslash are escaped as Python's json module does;
// with ESCAPE, every non-ASCII character becomes \uxxxx (lower-case hex,
// surrogate pairs beyond U+FFFF). A byte that is not UTF-8 counts as U+FFFD
// with ESCAPE; with KEEP (the lines on the error stream and in the report)
// it becomes \udcXX (U+DC80 + byte), never a raw byte and never lost.
std::string json_quote(std::string_view text, NonAscii non_ascii);

// One parsed JSON value. Numbers keep their text.
struct JsonValue {
  enum class Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT };
  Kind kind = Kind::NUL;
  bool boolean = false;
  std::string text;  // a string's value or a number's literal
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member of that name (the last one when repeated), or null.
  const JsonValue* find(std::string_view name) const;
  // The member as a text, when it is one.
  std::optional<std::string> string_member(std::string_view name) const;
  // True only when the member is the literal true.
  bool is_true(std::string_view name) const;
};

// Parses a whole document (surrounding white space allowed); nullopt when
// it is not valid JSON.
std::optional<JsonValue> json_parse(std::string_view text);

// Appends the code point as UTF-8.
void append_utf8(std::string& out, unsigned code_point);

}  // namespace klimora::safedelete
