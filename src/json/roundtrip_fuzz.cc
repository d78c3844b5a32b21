// libFuzzer target for the JSON reader and writers (built with -DKLIMORA_FUZZ=ON
// under clang; scripts/fuzz.sh runs it). For any bytes: reading either fails
// with ParseError or gives a document whose compact form reads back to the
// same bytes, whose counted size is that form's length, and whose other
// written forms (spaced, indented, ASCII-escaped) read back to it as well; the
// largest `$id` the reader learnt is the one a walk of the document finds;
// and a document kept as its text, looked into or edited, writes the bytes
// the full reader's document writes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/graph.h"
#include "json/json.h"
#include "json/raw.h"

namespace {

using namespace klimora::json;

[[noreturn]] void broken(const char* property, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "round trip broken: %s\n--- first\n%.*s\n--- second\n%.*s\n", property,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

// A written form of `v` must read back to a document with the compact form `compact`.
void reads_back(const char* form, const std::string& text, const std::string& compact) {
  std::string again;
  try {
    again = dump_json(parse(text));
  } catch (const ParseError& e) {
    broken(form, text, e.what());
  }
  if (again != compact) broken(form, compact, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how undecodable bytes are treated; the rest is the document.
  const Utf8Errors mode = (data[0] & 1) ? Utf8Errors::Replace : Utf8Errors::Drop;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Value doc;
  ReadFacts facts;
  try {
    doc = parse_bytes(bytes, mode, facts);
  } catch (const ParseError&) {
    return 0;
  }
  if (facts.max_id != max_id(doc)) broken("max_id", std::to_string(facts.max_id), std::to_string(max_id(doc)));
  const std::string compact = dump_json(doc);
  const std::string text = is_valid_utf8(bytes) ? std::string(bytes) : decode_utf8(bytes, mode);
  Value whole = detail::read_whole(text);
  if (dump_json(whole) != compact) broken("kept text against the full reader", compact, dump_json(whole));
  if (dump_spaced(doc) != dump_spaced(whole)) broken("kept text looked into", dump_spaced(whole), dump_spaced(doc));
  if ((doc.is_object() || doc.is_array()) && !(doc.is_object() ? doc.as_object().empty() : doc.as_array().empty())) {
    Value edited = doc;
    for (Value* v : {&edited, &whole}) {
      if (v->is_object())
        (*v)["edited"] = 1;
      else
        v->as_array().push_back(Value(1));
    }
    if (dump_json(edited) != dump_json(whole)) broken("kept text edited", dump_json(whole), dump_json(edited));
  }
  if (!is_valid_utf8(compact)) broken("compact form is not UTF-8", compact, "");
  if (dumped_size(doc) != compact.size()) broken("dumped_size", compact, std::to_string(dumped_size(doc)));
  reads_back("compact", compact, compact);
  reads_back("spaced", dump_spaced(doc), compact);
  reads_back("indented", dump_indented(doc), compact);
  reads_back("ascii", dump(doc, DumpOptions{",", ":", -1, true}), compact);
  return 0;
}
