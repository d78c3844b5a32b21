/*
 * Builds, names and uploads the per-load climate schedule documents over SFTP. A path comes from
 * the load id. A document is either the fixed empty schedule or a copy of a template whose events
 * are rekeyed from load_id+1 upward, and it is dumped in compact or spaced form. The native path
 * writes empty schedules for loads that have no file or were just created. The clone path writes
 * one file per given id, optionally from a template that read_schedule_template takes from an
 * existing file. Both paths first call ensure_schedule_dir, then write through the caller's
 * TransactionFiles and return the paths in write order.
 */
#include "controller/schedules.h"

#include <algorithm>

#include "controller/file_ops.h"
#include "controller/paths.h"
#include "json/graph.h"
#include "json/json.h"

namespace klimora::controller {

// No check on the id: for example 52045 gives "ClimateScheduler_52045.dat" and -3 keeps its minus
// sign.
std::string schedule_file_name(int64_t load_id) {
  return std::string(SCHEDULE_PREFIX) + std::to_string(load_id) + SCHEDULE_SUFFIX;
}

std::string schedule_path(int64_t load_id, std::string_view dir) {
  return std::string(dir) + "/" + schedule_file_name(load_id);
}

std::string schedule_path(int64_t load_id) { return schedule_path(load_id, SCHEDULE_DIR); }

// Members are set in the order they are dumped, so the written text is fixed. The event dictionary
// holds only its own "$id" and "$type".
json::Value empty_schedule(int64_t load_id) {
  json::Object events;
  events.set("$id", json::Value("2"));
  events.set("$type", json::Value(SCHEDULE_DICT_TYPE));
  json::Object doc;
  doc.set("$id", json::Value("1"));
  doc.set("$type", json::Value(SCHEDULE_TYPE));
  doc.set("associatedLoadID", json::Value(load_id));
  doc.set("fileVersion", json::Value());
  doc.set("scheduledEvents", json::Value(std::move(events)));
  doc.set("SchemaVersion", json::Value(1));
  return json::Value(std::move(doc));
}

// Works on a copy, so the caller's template is never changed. A template that is not an object
// yields the empty schedule. A missing or non-object "scheduledEvents" is left as it is.
json::Value renumber_schedule(const json::Value& tmpl, int64_t load_id) {
  json::Value doc = tmpl;
  if (!doc.is_object()) return empty_schedule(load_id);
  doc.as_object().set("associatedLoadID", json::Value(load_id));
  json::Value* events = doc.find("scheduledEvents");
  if (events && events->is_object()) {
    // A fresh object is built rather than keys renamed in place, because new keys can equal old
    // ones. For load 51, events keyed "53" and "52" become "52" and "53", and renaming in place
    // would overwrite one. The '$' metadata is copied first so it stays at the front.
    json::Object renumbered;
    for (const auto& m : events->as_object()) {
      if (!m.key().empty() && m.key()[0] == '$') renumbered.set(m.key(), m.value);
    }
    int64_t k = 0;
    for (const auto& m : events->as_object()) {
      if (!m.key().empty() && m.key()[0] == '$') continue;
      // Numbering follows iteration order, not key values: for load 800, events keyed "900", "17"
      // and "x" become "801", "802" and "803".
      int64_t id = load_id + k + 1;
      ++k;
      json::Value ev = m.value;
      // Values that are not objects, or that json::is_ref flags, keep their content unchanged and
      // only get the new key.
      if (ev.is_object() && !json::is_ref(ev)) ev.as_object().set("ID", json::Value(id));
      renumbered.set(std::to_string(id), std::move(ev));
    }
    *events = json::Value(std::move(renumbered));
  }
  return doc;
}

std::string schedule_blob(int64_t load_id) { return json::dump_json(empty_schedule(load_id)); }

std::string schedule_blob(int64_t load_id, const std::optional<json::Value>& tmpl) {
  return json::dump_spaced(tmpl ? renumber_schedule(*tmpl, load_id) : empty_schedule(load_id));
}

// A successful stat of anything at that path counts as existing. Only NoSuchFile goes on to create
// the directory; other errors propagate. The mode and owner changes after mkdir are best effort.
bool ensure_schedule_dir(SftpClient& sftp, bool copy_data_owner) {
  try {
    sftp.stat(SCHEDULE_DIR);
    return false;
  } catch (const SftpError& e) {
    if (e.status() != SftpStatus::NoSuchFile) throw;
  }
  sftp.mkdir(SCHEDULE_DIR);
  try {
    SftpAttrs mode;
    mode.permissions = SCHEDULE_DIR_MODE;
    sftp.setstat(SCHEDULE_DIR, mode);
  } catch (const SftpError&) {
  }
  if (copy_data_owner) {
    try {
      SftpAttrs data = sftp.stat(DATA_DIR);
      // The owner is copied only when both uid and gid came back, since put_attrs sends the pair
      // together or not at all.
      if (data.uid && data.gid) {
        SftpAttrs owner;
        owner.uid = data.uid;
        owner.gid = data.gid;
        sftp.setstat(SCHEDULE_DIR, owner);
      }
    } catch (const SftpError&) {
    }
  }
  return true;
}

std::vector<int64_t> loads_needing_schedule(const json::Value& climate, const std::set<int64_t>& created,
                                            const std::optional<std::vector<std::string>>& listing) {
  // A set gives ascending order and merges duplicate ids. Loads without an integer "ID" get no
  // schedule.
  std::set<int64_t> ids;
  json::for_each_record(climate.find("loads"), [&](std::string_view, const json::Value& load) {
    const json::Value* id = load.find("ID");
    if (id && id->is_int()) ids.insert(id->as_int());
  });
  std::set<std::string> present;
  // With no listing, `present` stays empty, so every load is chosen.
  if (listing) {
    for (const auto& name : *listing) {
      if (name.starts_with(SCHEDULE_PREFIX)) present.insert(name);
    }
  }
  std::vector<int64_t> out;
  for (int64_t id : ids) {
    // A created load is rewritten even when its file is present.
    if (created.count(id) || !present.count(schedule_file_name(id))) out.push_back(id);
  }
  return out;
}

namespace {

// Any SftpError becomes nullopt, so callers cannot tell a missing directory from another failure.
std::optional<std::vector<std::string>> list_names(SftpClient& sftp, std::string_view dir) {
  try {
    std::vector<std::string> names;
    for (auto& e : sftp.list_dir(dir)) names.push_back(std::move(e.name));
    return names;
  } catch (const SftpError&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> write_native_schedules(TransactionFiles& tx, const json::Value& climate,
                                                const std::set<int64_t>& created) {
  SftpClient& sftp = tx.sftp();
  // The result is ignored, and the owner is not copied on this path.
  ensure_schedule_dir(sftp);
  std::vector<std::string> written;
  // The listing is taken after the directory is ensured, so a freshly made directory lists as
  // empty and every load is chosen.
  for (int64_t id : loads_needing_schedule(climate, created, list_names(sftp, SCHEDULE_DIR))) {
    std::string path = schedule_path(id);
    tx.write(path, schedule_blob(id), NATIVE_SCHEDULE_MODE);
    written.push_back(std::move(path));
  }
  return written;
}

std::vector<std::string> upload_schedules(TransactionFiles& tx, const std::vector<int64_t>& load_ids,
                                          const std::optional<json::Value>& tmpl) {
  SftpClient& sftp = tx.sftp();
  ensure_schedule_dir(sftp, true);
  std::vector<std::string> written;
  for (int64_t id : load_ids) {
    std::string path = schedule_path(id);
    // Every listed id is written, whether or not a file exists for it.
    tx.write(path, schedule_blob(id, tmpl), CLONE_SCHEDULE_MODE);
    written.push_back(std::move(path));
  }
  return written;
}

// Tries the names in server listing order. Files that fail to read or parse, or that lack
// "associatedLoadID", are skipped.
std::optional<json::Value> read_schedule_template(SftpClient& sftp) {
  auto names = list_names(sftp, SCHEDULE_DIR);
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    if (!name.starts_with(SCHEDULE_PREFIX) || !name.ends_with(SCHEDULE_SUFFIX)) continue;
    try {
      json::Value doc = read_json(sftp, std::string(SCHEDULE_DIR) + "/" + name);
      if (doc.is_object() && doc.find("associatedLoadID")) return doc;
    } catch (const SftpError&) {
    } catch (const json::ParseError&) {
    }
  }
  return std::nullopt;
}

}  // namespace klimora::controller
