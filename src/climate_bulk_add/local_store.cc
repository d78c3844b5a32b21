/*
 * Reads and writes a small JSON profile holding host and user. Both ignore failures: a missing,
 * unreadable or malformed file loads as an empty map, and save errors are swallowed.
 */
#include "climate_bulk_add/local_store.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/files.h"
#include "json/json.h"

namespace klimora::climate_bulk_add {

namespace fs = std::filesystem;

using common::path_from_utf8;
using common::utf8_of;

std::map<std::string, std::string> load_profile(const std::string& path) {
  std::map<std::string, std::string> out;
  try {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) return out;
    std::ostringstream s;
    s << in.rdbuf();
    json::Value doc = json::parse_bytes(s.str(), json::Utf8Errors::Drop);
    // Only string values are taken, and any other member is ignored.
    for (const char* key : {"host", "user"})
      if (const json::Value* v = doc.find(key); v && v->is_string()) out[key] = std::string(v->as_string());
  } catch (const std::exception&) {
    // Clearing drops a partial result, so the caller gets both fields or none.
    out.clear();
  }
  return out;
}

void save_profile(const std::string& path, std::string_view host, std::string_view user) {
  try {
    json::Object doc;
    doc.set("host", json::Value(host));
    doc.set("user", json::Value(user));
    const std::string text = json::dump_indented(json::Value(std::move(doc)), 1);
    // Truncation replaces the old profile. Stream write failures set state bits rather than throw,
    // so nothing reports them.
    std::ofstream out(path_from_utf8(path), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (const std::exception&) {
  }
}

}  // namespace klimora::climate_bulk_add
