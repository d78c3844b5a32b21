/*
 * Loads test documents from the source tree and wraps refusals for assertions. Paths are built
 * from `source_dir`, and each file is parsed in full. The template and sample layouts differ only
 * in their directories.
 */
#include "climate_bulk_add/engine_fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/exit_request.h"
#include "json/json.h"

namespace klimora::climate_bulk_add::testing {

json::Value parse(std::string_view text) { return json::parse(text); }

std::string source_dir() {
  const char* s = std::getenv("KLIMORA_SOURCE_DIR");
  // Falls back to the working directory when the variable is unset, so tests run from the source
  // root.
  return s ? s : ".";
}

namespace {
json::Value read_doc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A std::runtime_error, not an ExitRequest, so `refusal` does not catch a missing fixture.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  // Invalid UTF-8 bytes are dropped rather than rejected.
  return json::parse_bytes(s.str(), json::Utf8Errors::Drop);
}
}  // namespace

Documents read_documents(const std::string& dir) {
  return {read_doc(dir + "/ClimateSystem.cfg"), read_doc(dir + "/Devices.cfg"), read_doc(dir + "/Locations.json")};
}

Documents shipped_template() { return read_documents(source_dir() + "/resources/templates/bacnet-tstat"); }

Documents sample(std::string_view name) {
  // Samples split their files between Configuration and Subsystem below user/Data.
  const std::string root = source_dir() + "/sim/samples/" + std::string(name) + "/user/Data";
  return {read_doc(root + "/Configuration/ClimateSystem.cfg"), read_doc(root + "/Configuration/Devices.cfg"),
          read_doc(root + "/Subsystem/Locations.json")};
}

const json::Value& entry(const json::Value& doc, std::string_view map, long long id) {
  const json::Value* m = doc.find(map);
  // Looks up the decimal text of the id, so 5 finds "5" but not "05".
  const json::Value* e = m ? m->find(std::to_string(id)) : nullptr;
  if (!e) throw std::runtime_error("no " + std::string(map) + " entry " + std::to_string(id));
  return *e;
}

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::ExitRequest& e) {
    // An ExitRequest without a message gives an empty string, which is distinct from "(no
    // refusal)".
    return e.message().value_or("");
  }
  return "(no refusal)";
}

}  // namespace klimora::climate_bulk_add::testing
