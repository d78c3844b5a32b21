/*
 * Keeps a JSON object keyed by processor, each entry holding the gateway address and, after a
 * check, its time, summary line, device instance, the checked and confirmed object numbers, and a
 * list of device instances parallel to the confirmed ones. recall_gateway reads the whole file and
 * rebuilds a Remembered from one entry. remember_gateway reads the file, merges into that
 * processor's entry and writes the whole object back through common::write_file_durably.
 * gateways_file picks the file, moving one over from an older directory when the program directory
 * has none. A missing, unparsable or non-object file reads as an empty object.
 */
#include "bacnet/gateway_memory.h"

#include <fstream>
#include <sstream>

#include "common/files.h"
#include "json/json.h"

namespace klimora::bacnet {

namespace {

// Each failure (the file cannot be opened, the parse throws, or the top level is not an object)
// gives an empty object. A later remember_gateway on a bad file therefore starts over with only
// its own entry.
json::Value read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::Value::object();
  std::ostringstream text;
  text << in.rdbuf();
  try {
    // Invalid UTF-8 is replaced rather than refused, so one bad byte does not lose the whole
    // memory.
    json::Value v = json::parse_bytes(text.str(), json::Utf8Errors::Replace);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return json::Value::object();
}

// Takes the integer elements of an array and skips anything else; a null pointer or a non-array
// gives an empty set, and duplicates collapse.
std::set<int64_t> numbers(const json::Value* v) {
  std::set<int64_t> out;
  if (v && v->is_array())
    for (const json::Value& n : v->as_array())
      if (auto i = n.get_int()) out.insert(*i);
  return out;
}

}  // namespace

std::filesystem::path gateways_file(const std::filesystem::path& app_dir, const std::filesystem::path& old_dir) {
  namespace fs = std::filesystem;
  const fs::path file = app_dir / GATEWAYS_FILE;
  if (old_dir.empty()) return file;
  const fs::path old = old_dir / GATEWAYS_FILE;
  std::error_code ec;
  // The path in the program directory is returned unchanged in these cases: it already exists, its
  // existence could not be determined (ec set), the old path is not a regular file, or both
  // directories are the same one.
  if (fs::exists(file, ec) || ec || !fs::is_regular_file(old, ec) || fs::equivalent(old_dir, app_dir, ec)) return file;
  fs::rename(old, file, ec);
  if (!ec) return file;
  // Moved meanwhile by another request, or not movable: whichever is there.
  if (ec != std::errc::cross_device_link) return fs::exists(file, ec) ? file : old;
  // Another volume: a copy, and the old file goes only once the copy is whole.
  if (fs::copy_file(old, file, fs::copy_options::none, ec) && !ec) {
    fs::remove(old, ec);
    return file;
  }
  if (ec == std::errc::file_exists) return file;  // made meanwhile: that one holds
  std::error_code ignored;
  // A separate error code keeps ec holding the copy's error.
  fs::remove(file, ignored);  // a part copy
  return old;
}

std::optional<Remembered> recall_gateway(const std::filesystem::path& file, const std::string& processor) {
  json::Value all = read_all(file);
  const json::Value* entry = all.find(processor);
  if (!entry || !entry->is_object()) return std::nullopt;
  Remembered r;
  // Each string field is taken only when present and a string; otherwise it stays empty.
  if (auto s = entry->find("address") ? entry->find("address")->get_string() : std::nullopt) r.address = *s;
  if (auto s = entry->find("time") ? entry->find("time")->get_string() : std::nullopt) r.time = *s;
  if (auto s = entry->find("summary") ? entry->find("summary")->get_string() : std::nullopt) r.summary = *s;
  r.checked = numbers(entry->find("checked"));
  r.confirmed = numbers(entry->find("confirmed"));
  // The instance of each confirmed object; a file of an older check names
  // only the one device it read.
  const json::Value* conf = entry->find("confirmed");
  const json::Value* on = entry->find("confirmed_instances");
  // Numbers and instances are paired by index, so both arrays must be the same length; otherwise
  // the single "device" field is used.
  if (conf && conf->is_array() && on && on->is_array() && on->as_array().size() == conf->as_array().size()) {
    for (size_t i = 0; i < conf->as_array().size(); ++i) {
      auto n = conf->as_array()[i].get_int();
      auto d = on->as_array()[i].get_int();
      if (n && d) r.confirmed_on[*n] = *d;
    }
  } else if (auto d = entry->find("device") ? entry->find("device")->get_int() : std::nullopt) {
    // Every confirmed number is mapped to the one device instance the older file names.
    for (int64_t n : r.confirmed) r.confirmed_on[n] = *d;
  }
  return r;
}

void remember_gateway(const std::filesystem::path& file, const std::string& processor, const std::string& address,
                      const SiteCheck* check, const std::string& time) {
  json::Value all = read_all(file);
  json::Value entry = json::Value::object();
  // Starting from the stored entry keeps the fields this call does not write. A call without a
  // check therefore leaves the earlier check's time, summary and lists in place.
  if (const json::Value* old = all.find(processor); old && old->is_object()) entry = *old;
  entry["address"] = address;
  if (check) {
    json::Value checked = json::Value::array(), confirmed = json::Value::array(), on = json::Value::array();
    for (const ZoneCheck& z : check->zones)
      for (const ObjectCheck& o : z.objects) {
        if (!o.known) continue;  // not read: neither confirmed nor denied
        checked.as_array().push_back(o.number);
        // An object is confirmed only when it exists and its zone has a device instance.
        // "confirmed" and "confirmed_instances" grow together, which keeps them the same length
        // for recall_gateway.
        if (o.exists && z.instance) {
          confirmed.as_array().push_back(o.number);
          on.as_array().push_back(static_cast<int64_t>(*z.instance));
        }
      }
    entry["time"] = time;
    entry["summary"] = summary_line(*check);
    entry["device"] = static_cast<int64_t>(check->instance);
    entry["checked"] = std::move(checked);
    entry["confirmed"] = std::move(confirmed);
    entry["confirmed_instances"] = std::move(on);
  }
  // Only this processor's entry is replaced; other processors' entries are written back as they
  // were read.
  all.as_object().set(processor, std::move(entry));
  json::DumpOptions o;
  o.indent = 1;
  common::write_file_durably(file, json::dump(all, o) + "\n");
}

}  // namespace klimora::bacnet
