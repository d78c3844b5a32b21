// Reading and writing the processor's JSON documents.
//
// The written forms are byte for byte those of the platform: compact, keys in
// their order, non-ASCII text as itself. Reading never yields a partial
// document: a malformed one raises ParseError naming where it broke.
#pragma once

#include <concepts>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/value.h"

namespace klimora::json {

// How undecodable UTF-8 byte sequences are treated when bytes become text.
enum class Utf8Errors {
  Drop,     // left out (the console, the clone engine, the wizards)
  Replace,  // each maximal invalid sequence becomes U+FFFD (the native command line)
};

// Bytes to valid UTF-8 text.
std::string decode_utf8(std::string_view bytes, Utf8Errors mode);
bool is_valid_utf8(std::string_view bytes) noexcept;
// The offset of the first byte that starts no valid UTF-8 sequence.
std::optional<size_t> first_invalid_utf8(std::string_view bytes) noexcept;

class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& what, size_t line, size_t column, size_t offset)
      : std::runtime_error(what), line(line), column(column), offset(offset) {}
  size_t line, column;  // from 1, column counted in characters
  size_t offset;        // characters from the start, from 0
};

// What the reader learns about a document in passing, so that nobody has to
// walk the whole document again for it.
struct ReadFacts {
  int64_t max_id = 0;  // max_id(document) of json/graph.h
};

// Parses valid UTF-8 text. A leading byte-order mark, trailing data or any
// other fault raises ParseError ("Expecting value: line 1 column 1 (char 0)").
Value parse(std::string_view text);
Value parse(std::string_view text, ReadFacts& facts);
// Decodes the bytes as UTF-8 with the given treatment, then parses.
Value parse_bytes(std::string_view bytes, Utf8Errors mode);
Value parse_bytes(std::string_view bytes, Utf8Errors mode, ReadFacts& facts);
// The same, keeping `bytes` themselves as the document's text where they can
// be kept, instead of a copy.
Value parse_taking(std::string&& bytes, Utf8Errors mode, ReadFacts* facts);
template <class S>
  requires std::same_as<S, std::string>
Value parse_bytes(S&& bytes, Utf8Errors mode) {
  return parse_taking(std::move(bytes), mode, nullptr);
}
template <class S>
  requires std::same_as<S, std::string>
Value parse_bytes(S&& bytes, Utf8Errors mode, ReadFacts& facts) {
  return parse_taking(std::move(bytes), mode, &facts);
}

struct DumpOptions {
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
  int indent = -1;            // below 0: one line
  bool ensure_ascii = false;  // every non-ASCII character as \u escapes
};

std::string dump(const Value& v, const DumpOptions& opts);
// The platform's compact form: "," and ":", non-ASCII as itself, no newline.
std::string dump_json(const Value& v);
// Writes dump_json(v)'s bytes to `out` a buffer at a time, never holding the
// whole text; returns how many. The stream's state tells whether they all went.
size_t dump_json_to(const Value& v, std::ostream& out);
// A value as the operator reads it inside a message: a string as itself, null
// or missing as None, booleans as True/False, anything else in compact form.
std::string shown(const Value* v);
// The byte length of dump_json(v), without building the text.
size_t dumped_size(const Value& v);
// The same bytes, named as the clone engine and the wizards call them.
std::string dumps_like_ch(const Value& v);
// The spaced form: ", " and ": " (schedules of the clone engine, API replies).
std::string dump_spaced(const Value& v);
// One member per line, indented by `indent` blanks a level (the profile file).
std::string dump_indented(const Value& v, int indent = 1);

}  // namespace klimora::json
