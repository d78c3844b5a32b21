/*
 * Reads members of a page's JSON request leniently and screens a raw body by its bytes before any
 * JSON is built from it. `text_member` and `list_member` take an absent or ill-typed member as
 * empty, and `whole_number` takes a missing value as none.
 */
#include "webui/request.h"

#include <cmath>

#include "common/text.h"
#include "json/graph.h"
#include "json/json.h"

namespace klimora::webui {

std::string text_member(const json::Value& req, std::string_view key) {
  const json::Value* v = req.find(key);
  if (!v) return "";
  if (v->is_string()) return std::string(v->as_string());
  // A number is written out by the JSON writer, so 3 gives "3".
  if (v->is_number()) return json::dump_json(*v);
  // Only true is kept, as "True"; false falls through to "".
  if (v->is_bool() && v->as_bool()) return "True";
  return "";
}

std::optional<int64_t> whole_number(const json::Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) {
    double d = v.as_double();
    // The bound keeps the cast inside int64 range; -2.7 gives -2, while 1e19 or NaN gives none.
    if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(std::trunc(d));
    return std::nullopt;
  }
  // Surrounding blanks are trimmed first, so " 3 " reads as 3.
  if (v.is_string()) return json::int_key(common::trim(v.as_string()));
  return std::nullopt;
}

const json::Array* list_member(const json::Value& req, std::string_view key) {
  const json::Value* v = req.find(key);
  if (!v || !v->is_array() || v->as_array().empty()) return nullptr;
  return &v->as_array();
}

bool could_be_request(std::string_view body) noexcept {
  size_t at = body.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos || body[at] != '{') return false;
  // Every value but the first follows a comma or opens a container; texts
  // are passed over, escapes included.
  size_t values = 1;
  bool in_text = false;
  for (; at < body.size(); ++at) {
    const char ch = body[at];
    if (in_text) {
      // Skipping the escaped character keeps \" from ending the text.
      if (ch == '\\') ++at;
      else if (ch == '"') in_text = false;
    } else if (ch == '"') {
      in_text = true;
    } else if (ch == ',' || ch == '[' || ch == '{') {
      // The scan starts on the opening brace, so `{"a":[1,2]}` counts 2 at '{', 3 at '[' and 4 at
      // ',', and stays under the limit.
      if (++values > MAX_REQUEST_VALUES) return false;
    }
  }
  // Only the opening brace and the count are checked here; whether the object is closed and well
  // formed is left to the parser.
  return true;
}

}  // namespace klimora::webui
