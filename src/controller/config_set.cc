/*
 * Reads the four configuration documents, either from a live processor through SftpClient or from
 * a local backup folder, into a ConfigSet, and then parses them. The raw bytes are gathered by
 * file name first (read_raw or open_backup). parse_documents then fills Documents through by_key
 * and records the climate document's largest id learnt while parsing. count_sizes prepares
 * per-document size memos, and written_size uses them later. document_problem_messages parses any
 * documents still null and reports per file what is wrong. digests and changed_files compare
 * SHA-256 values of the raw bytes.
 */
#include "controller/config_set.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/fail.h"
#include "common/files.h"
#include "common/process.h"
#include "common/wall_clock.h"
#include "json/graph.h"

#include "controller/backup.h"
#include "controller/file_ops.h"
#include "controller/sha256.h"

namespace klimora::controller {

// Maps a CONFIG_FILES key to its member; any other key is a programming error and raises
// logic_error.
json::Value& Documents::by_key(std::string_view key) {
  if (key == "climate") return climate;
  if (key == "devices") return devices;
  if (key == "system") return system;
  if (key == "locations") return locations;
  throw std::logic_error("no document " + std::string(key));
}

// Delegates to the mutable overload so the key table exists once; the result is returned const, so
// nothing is changed through it.
const json::Value& Documents::by_key(std::string_view key) const { return const_cast<Documents*>(this)->by_key(key); }

std::optional<int64_t> Documents::climate_max_id() const {
  // The learnt id is valid only while climate still shares its node with the document it came
  // from; once climate is replaced, nullopt tells the planner to walk the document itself.
  if (learnt_max_id && climate.shares_node_with(learnt_max_id->of)) return learnt_max_id->max_id;
  return std::nullopt;
}

void Documents::count_sizes() {
  // Kept for many previews, each of which walks the climate document whole
  // (the self-check): it is read into nodes once, here.
  json::make_nodes(climate);
  // One memo per document in CONFIG_FILES order, so index i in written_size is file i; copies of
  // Documents share this one array through the shared_ptr.
  size_memo = std::make_shared<const std::array<json::SizeMemo, 4>>(std::array<json::SizeMemo, 4>{
      json::SizeMemo(by_key(CONFIG_FILES[0].key)), json::SizeMemo(by_key(CONFIG_FILES[1].key)),
      json::SizeMemo(by_key(CONFIG_FILES[2].key)), json::SizeMemo(by_key(CONFIG_FILES[3].key))});
}

size_t Documents::written_size(size_t i, const json::Value& planned) const {
  // Without count_sizes having run, this falls back to walking the whole planned document.
  return size_memo ? (*size_memo).at(i).dumped_size(planned) : json::dumped_size(planned);
}

json::Value Documents::by_file_name() const {
  json::Object o;
  // Keys are file names (f.name), not the member keys that by_key takes.
  for (const auto& f : CONFIG_FILES) o.set(f.name, by_key(f.key));
  return json::Value(std::move(o));
}

// set.raw.at raises std::out_of_range for a missing file. Facts are gathered for every file, but
// only the climate document's max id is kept.
void parse_documents(ConfigSet& set, json::Utf8Errors decoding, bool keep_going) {
  for (const auto& f : CONFIG_FILES) {
    json::ReadFacts facts;
    json::Value& doc = set.docs.by_key(f.key);
    try {
      doc = json::parse_bytes(set.raw.at(f.name), decoding, facts);
    } catch (const json::ParseError&) {
      // Without keep_going, the first ParseError propagates: earlier documents are already
      // replaced and this one keeps its old value. With keep_going, it keeps that value (null in a
      // fresh set).
      if (!keep_going) throw;
      continue;
    }
    // The climate document is recognised by address. It is stored beside its max id so that
    // climate_max_id can later check it is still current.
    if (&doc == &set.docs.climate) set.docs.learnt_max_id = Documents::LearntMaxId{doc, facts.max_id};
  }
}

RawFiles read_raw(SftpClient& sftp) {
  RawFiles raw;
  std::vector<std::string> paths;
  for (const auto& f : CONFIG_FILES) paths.emplace_back(f.path);
  // The index refers to paths, which were built in CONFIG_FILES order, so CONFIG_FILES[i].name
  // names the same file.
  sftp.read_files(paths, [&](size_t i, std::string&& bytes) { raw[CONFIG_FILES[i].name] = std::move(bytes); });
  return raw;
}

ConfigSet read_config(SftpClient& sftp, std::string processor, json::Utf8Errors decoding) {
  ConfigSet set;
  set.raw = read_raw(sftp);
  set.origin.processor = std::move(processor);
  // All bytes are read before this, so a ParseError or out_of_range here leaves the link
  // untouched.
  parse_documents(set, decoding);
  return set;
}

ConfigSet read_config_folder(const std::filesystem::path& folder, json::Utf8Errors decoding) {
  OpenedBackup opened = open_backup(folder);
  ConfigSet set;
  set.raw = std::move(opened.documents);
  set.origin.processor = opened.processor.address;
  set.origin.folder = common::utf8_of(opened.folder);
  set.origin.time = opened.time;
  set.origin.layout = opened.layout;
  // A document that does not parse stays null: document_problems names it.
  parse_documents(set, decoding, true);
  return set;
}

// Per file, checks run in this order: missing, damaged bytes (only with `bytes`), unparsable, not
// an object. Each `continue` keeps the first problem found, so a missing file gets exactly one
// message.
std::vector<common::Message> document_problem_messages(const RawFiles& raw, Documents& docs, bool bytes) {
  std::vector<common::Message> out;
  for (const auto& f : CONFIG_FILES) {
    auto it = raw.find(f.name);
    if (it == raw.end()) {
      out.emplace_back("controller.document_missing", std::initializer_list<common::Arg>{{"file", f.name}});
      continue;
    }
    if (auto damaged = bytes ? damaged_file_message(f.name, it->second) : std::nullopt) {
      out.push_back(*damaged);
      continue;
    }
    json::Value& doc = docs.by_key(f.key);
    if (doc.is_null()) {
      try {
        // A null document is parsed here with Drop decoding and stored back into `docs`, so later
        // callers see it parsed.
        doc = json::parse_bytes(it->second, json::Utf8Errors::Drop);
      } catch (const json::ParseError& e) {
        out.emplace_back("controller.document_not_json",
                         std::initializer_list<common::Arg>{{"file", f.name},
                                                            {"line", static_cast<int64_t>(e.line)},
                                                            {"column", static_cast<int64_t>(e.column)}});
        continue;
      }
    }
    // This also catches JSON whose top level is an array, a string, a number, or a literal null.
    if (!doc.is_object())
      out.emplace_back("controller.document_not_object", std::initializer_list<common::Arg>{{"file", f.name}});
  }
  return out;
}

std::vector<std::string> document_problems(const RawFiles& raw, Documents& docs, bool bytes) {
  std::vector<std::string> out;
  for (const auto& m : document_problem_messages(raw, docs, bytes)) out.push_back(m.text());
  return out;
}

std::map<std::string, std::string> digests(const RawFiles& raw) {
  std::map<std::string, std::string> out;
  for (const auto& f : CONFIG_FILES)
    if (auto it = raw.find(f.name); it != raw.end()) out[f.name] = sha256_hex(it->second);
  return out;
}

std::vector<std::string> changed_files(const std::map<std::string, std::string>& was,
                                       const std::map<std::string, std::string>& now) {
  std::vector<std::string> out;
  for (const auto& f : CONFIG_FILES) {
    auto a = was.find(f.name), b = now.find(f.name);
    // A file missing from either map counts as changed, even when it is missing from both.
    const bool same = a != was.end() && b != now.end() && a->second == b->second;
    if (!same) out.emplace_back(f.name);
  }
  return out;
}

}  // namespace klimora::controller
