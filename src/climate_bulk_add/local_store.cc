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

std::string host_dir_part(std::string_view host) {
  std::string out;
  for (unsigned char c : host) {
    const bool bad = c == '.' || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                     c == '>' || c == '|' || c < 0x20 || c == 0x7f;
    out += bad ? '_' : static_cast<char>(c);
  }
  return out;
}

std::string backup_local(const std::string& app_dir, std::string_view host, std::string_view stamp,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path parent = fs::absolute(path_from_utf8(app_dir) / path_from_utf8(BACKUP_DIR));
  fs::create_directories(parent);
  const std::string base = host_dir_part(host) + "-" + std::string(stamp) + "-prebulk";
  fs::path dir;
  // create_directory tells whether it made the directory, so two runs in the
  // same second never share one (the first backup may be the only copy).
  for (int n = 1;; ++n) {
    dir = parent / path_from_utf8(n == 1 ? base : base + "-" + std::to_string(n));
    if (fs::create_directory(dir)) break;
  }
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / path_from_utf8(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + utf8_of(dir / path_from_utf8(name)));
  }
  return utf8_of(dir);
}

std::map<std::string, std::string> load_profile(const std::string& path) {
  std::map<std::string, std::string> out;
  try {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) return out;
    std::ostringstream s;
    s << in.rdbuf();
    json::Value doc = json::parse_bytes(s.str(), json::Utf8Errors::Drop);
    for (const char* key : {"host", "user"})
      if (const json::Value* v = doc.find(key); v && v->is_string()) out[key] = std::string(v->as_string());
  } catch (const std::exception&) {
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
    std::ofstream out(path_from_utf8(path), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (const std::exception&) {
  }
}

}  // namespace klimora::climate_bulk_add
