/*
 * Writes, lists, loads, prunes and opens backups of the configuration documents in CONFIG_FILES.
 * record_of turns a BackupRequest into a Backup record and a list of buffers to store, each named
 * for its layout and recorded with its size and SHA-256. write_folder stores those buffers and a
 * JSON manifest in a new private folder: it builds the folder under a temporary name, then renames
 * it into place. write_backup places native, bulk-add and deliver backups under the program
 * directory. BackupStore keeps the console's own backups in one folder per processor address and
 * reads them back through read_folder and parse_manifest, checking each file's size and hash.
 * open_backup accepts any folder the operator picks, works out its layout from its manifest, name
 * and files, and checks what it can.
 */
#include "controller/backup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/fail.h"
#include "common/local_time.h"
#include "common/files.h"
#include "common/process.h"
#include "common/wall_clock.h"
#include "common/text.h"
#include "controller/host_port.h"
#include "controller/paths.h"
#include "controller/sha256.h"
#include "json/json.h"

namespace klimora::controller {

namespace fs = std::filesystem;
using common::Fail;
using common::Message;
using common::utf8_of;

namespace {

// The "format" value written into every manifest, and the only one parse_manifest accepts.
constexpr int MANIFEST_FORMAT = 1;
// 1 << 20 = 1,048,576 bytes: a larger manifest is refused before it is read.
constexpr uintmax_t MANIFEST_MAX_BYTES = 1 << 20;
// The program name used when a manifest names none or a console request leaves it empty;
// layout_of_program maps it to the Console layout.
constexpr const char* CONSOLE_PROGRAM = "klimora";

std::string local_time(double epoch, const char* format) {
  // floor comes before the cast so that fractional epochs round down; for example, -0.5 becomes
  // -1, not 0.
  return common::local_time_text(static_cast<std::time_t>(std::floor(epoch)), format);
}

// Letters, digits, '.', '-' stay; anything else becomes '_'.
std::string safe_name(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The check works byte by byte, so each byte of a multibyte character becomes '_', and the ':'
    // of "host:port" does too.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out.push_back(keep ? c : '_');
  }
  // A leading '_' keeps the folder name from being empty or starting with a dot: "" becomes "_"
  // and ".." becomes "_..".
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

// The name document `i` is stored under in a layout: the bulk-add backups
// name the documents by their keys, every other one by their file names.
std::string stored_name(BackupLayout layout, size_t i) {
  return layout == BackupLayout::BulkAdd ? CONFIG_FILES[i].key : CONFIG_FILES[i].name;
}

// Whether a manifest may name the file: a document under either of its
// names, or a schedule file the write created.
bool is_backup_file_name(const std::string& name) {
  // Both the file name and the key of a document are accepted; any other name makes parse_manifest
  // reject the whole manifest.
  for (const auto& f : CONFIG_FILES)
    if (name == f.name || name == f.key) return true;
  return false;
}

// A file of a backup as it lies: a regular file itself (never a link to
// somewhere else) of at most `max_size` bytes, checked before a byte is read.
std::string read_stored(const fs::path& p, uintmax_t max_size) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is refused even when it leads to a regular
  // file.
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) throw std::runtime_error("not a stored file: " + utf8_of(p));
  uintmax_t size = fs::file_size(p, ec);
  // The size is checked before the file is opened, so a file over the limit is never loaded.
  if (ec || size > max_size) throw std::runtime_error("unexpected size: " + utf8_of(p));
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + utf8_of(p));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Reaching the end of the file is expected; only another failure counts as a read error.
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + utf8_of(p));
  return ss.str();
}

json::Value manifest_json(const Backup& b) {
  // A non-empty kind marks a console backup. Only console backups write zones and
  // created_schedules, which matches parse_manifest reading them only when "kind" is present.
  const bool console = !b.kind.empty();
  json::Object proc;
  proc.set("address", b.processor.address);
  proc.set("fingerprint", b.processor.fingerprint);
  json::Array files;
  for (const auto& f : b.files) {
    json::Object o;
    o.set("name", f.name);
    o.set("size", f.size);
    o.set("sha256", f.sha256);
    files.push_back(json::Value(std::move(o)));
  }
  json::Object m;
  m.set("format", MANIFEST_FORMAT);
  m.set("program", b.program);
  if (console) m.set("kind", b.kind);
  m.set("processor", json::Value(std::move(proc)));
  m.set("time", b.time);
  m.set("epoch", b.epoch);
  if (console) {
    m.set("zones_before", b.zones_before);
    m.set("zones_after", b.zones_after);
  }
  m.set("files", json::Value(std::move(files)));
  if (console) {
    json::Array created;
    for (const auto& s : b.created_schedules) created.push_back(json::Value(s));
    m.set("created_schedules", json::Value(std::move(created)));
  }
  return json::Value(std::move(m));
}

std::string text_of(const json::Value& m, std::string_view key) {
  const json::Value* v = m.find(key);
  if (!v || !v->is_string()) throw std::runtime_error("manifest: no " + std::string(key));
  return std::string(v->as_string());
}
int64_t int_of(const json::Value& m, std::string_view key) {
  const json::Value* v = m.find(key);
  if (!v || !v->is_int()) throw std::runtime_error("manifest: no " + std::string(key));
  return v->as_int();
}

// Reads a manifest; raises on anything it does not expect. Every file it
// names is a document (under its file name or key) named once; schedule
// names only when well formed. The console's members come together or not
// at all.
Backup parse_manifest(const std::string& id, const std::string& bytes) {
  json::Value m = json::parse(bytes);
  // int_of throws when "format" is missing or is not an integer, so both cases are refused as an
  // unknown format.
  if (!m.is_object() || int_of(m, "format") != MANIFEST_FORMAT) throw std::runtime_error("manifest: unknown format");
  Backup b;
  b.id = id;
  // The console's first manifests did not name their program.
  b.program = m.find("program") ? text_of(m, "program") : CONSOLE_PROGRAM;
  const json::Value* proc = m.find("processor");
  if (!proc || !proc->is_object()) throw std::runtime_error("manifest: no processor");
  b.processor.address = text_of(*proc, "address");
  b.processor.fingerprint = text_of(*proc, "fingerprint");
  b.time = text_of(m, "time");
  const json::Value* epoch = m.find("epoch");
  if (!epoch || !epoch->is_number()) throw std::runtime_error("manifest: no epoch");
  // Any JSON number is accepted, whether integer or fractional.
  b.epoch = epoch->as_double();
  const json::Value* files = m.find("files");
  if (!files || !files->is_array()) throw std::runtime_error("manifest: no files");
  for (const auto& e : files->as_array()) {
    if (!e.is_object()) throw std::runtime_error("manifest: a file entry is no object");
    BackupFile f{text_of(e, "name"), int_of(e, "size"), text_of(e, "sha256")};
    if (!is_backup_file_name(f.name)) throw std::runtime_error("manifest: names a file no backup holds: " + f.name);
    if (f.size < 0) throw std::runtime_error("manifest: a negative size for " + f.name);
    // Compares each new entry with every entry before it, so a name listed twice rejects the
    // manifest.
    for (const auto& seen : b.files)
      if (seen.name == f.name) throw std::runtime_error("manifest: names " + f.name + " twice");
    b.files.push_back(std::move(f));
  }
  // Once "kind" is present, all four console members are required: a missing or mistyped one
  // throws, so a parsed Backup has either all of them or none.
  if (m.find("kind")) {
    b.kind = text_of(m, "kind");
    b.zones_before = int_of(m, "zones_before");
    b.zones_after = int_of(m, "zones_after");
    const json::Value* created = m.find("created_schedules");
    if (!created || !created->is_array()) throw std::runtime_error("manifest: no created_schedules");
    for (const auto& s : created->as_array()) {
      // Each name must have the form ClimateScheduler_<digits>.dat (see is_schedule_file_name).
      if (!s.is_string() || !is_schedule_file_name(std::string(s.as_string())))
        throw std::runtime_error("manifest: a created schedule is not a schedule file name");
      b.created_schedules.emplace_back(s.as_string());
    }
  }
  return b;
}

// The manifest's entry for document `i`: under its file name or its key.
const BackupFile* entry_of(const Backup& b, size_t i) {
  for (const auto& f : b.files)
    if (f.name == CONFIG_FILES[i].name || f.name == CONFIG_FILES[i].key) return &f;
  return nullptr;
}

// The backup of `req` in `layout`: its record, and the files to store.
Backup record_of(BackupLayout layout, const BackupRequest& req,
                 std::vector<std::pair<std::string, const std::string*>>& stored) {
  // A request without raw bytes is refused before anything is written.
  if (!req.raw) throw std::runtime_error("no files to back up");
  Backup b;
  b.program = req.program;
  b.processor = req.processor;
  b.epoch = req.epoch;
  b.time = local_time(req.epoch, common::RECORD_FORMAT);
  b.kind = req.kind;
  b.zones_before = req.zones_before;
  b.zones_after = req.zones_after;
  b.created_schedules = req.created_schedules;
  for (size_t i = 0; i < CONFIG_FILES.size(); ++i) {
    auto it = req.raw->find(CONFIG_FILES[i].name);
    // req.raw is always looked up by file name, whatever name the layout stores the document
    // under.
    if (it == req.raw->end()) throw std::runtime_error(std::string("no bytes of ") + CONFIG_FILES[i].name);
    const std::string name = stored_name(layout, i);
    b.files.push_back({name, static_cast<int64_t>(it->second.size()), sha256_hex(it->second)});
    // stored holds pointers into req.raw, so the raw bytes must outlive the write that uses them.
    stored.emplace_back(name, &it->second);
  }
  return b;
}

// Writes the files and the manifest into a new folder `base` (or base-2,
// base-3, ... when that is taken) inside `parent`, which exists: under a
// temporary name, each file flushed, then renamed into place. Sets b.id.
fs::path write_folder(const fs::path& parent, const std::string& base, Backup& b,
                      const std::vector<std::pair<std::string, const std::string*>>& stored) {
  std::error_code ec;
  int n = 1;
  // n is shared with the rename loop below, so after a collision the search goes on from the next
  // number: base, base-2, base-3 and so on.
  auto next_free_id = [&] {
    for (;; ++n) {
      b.id = n == 1 ? base : base + "-" + std::to_string(n);
      // An error while checking is thrown rather than taken to mean the name is free.
      if (!fs::exists(parent / common::path_from_utf8(b.id), ec) && !ec) return;
      if (ec) throw std::runtime_error("cannot look into " + utf8_of(parent) + ": " + ec.message());
    }
  };
  next_free_id();

  // The process id in the temporary name keeps two processes that write the same base from sharing
  // a temporary folder.
  const fs::path temp =
      parent / common::path_from_utf8(".writing-" + base + "-" + std::to_string(common::process_id()));
  // Removes whatever an earlier failed run with the same name left behind.
  fs::remove_all(temp, ec);
  try {
    // The files are the customer's configuration: the backup is its owner's only.
    common::make_private_dir(temp);
    for (const auto& [name, bytes] : stored) common::write_private_file(temp / common::path_from_utf8(name), *bytes);
    common::write_private_file(temp / BACKUP_MANIFEST, json::dump_spaced(manifest_json(b)) + "\n");
    // Syncing before the rename makes the contents durable before the folder appears under its
    // final name.
    common::sync_directory(temp);
    // Another program may have taken the name meanwhile (two runs in the
    // same second): the backup then takes the next one. Its manifest names
    // no folder, so it stays true.
    for (;;) {
      // If the rename fails and the target name now exists, the next free name is tried; any other
      // failure throws.
      fs::rename(temp, parent / common::path_from_utf8(b.id), ec);
      if (!ec) break;
      std::error_code look;
      if (!fs::exists(parent / common::path_from_utf8(b.id), look))
        throw std::runtime_error("cannot rename " + utf8_of(temp) + ": " + ec.message());
      ++n;
      next_free_id();
    }
    // Syncing the parent makes the rename itself durable.
    common::sync_directory(parent);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    throw;
  }
  return parent / common::path_from_utf8(b.id);
}

// Sub-folder names the console's store makes: digits and '-' only.
bool is_backup_id(const std::string& id) {
  // Names over 40 characters or with any character other than a digit or '-' are skipped by
  // read_folder.
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Every console backup in the processor's folder that reads, whoever it names.
std::vector<Backup> read_folder(const fs::path& folder) {
  std::vector<Backup> out;
  std::error_code ec;
  // The processor's folder itself must be a folder of the store, not a link.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) return out;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = utf8_of(it->path().filename());
    if (!is_backup_id(id)) continue;
    std::error_code kind;
    // Entries that are not directories, or are links, are skipped.
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;  // a link leads out of the store
    try {
      Backup b = parse_manifest(id, read_stored(it->path() / BACKUP_MANIFEST, MANIFEST_MAX_BYTES));
      // Only console backups (non-empty kind) that list every document under its file name are
      // kept. Unreadable or invalid manifests throw and are skipped silently by the catch below.
      bool whole = !b.kind.empty();
      for (size_t i = 0; i < CONFIG_FILES.size(); ++i) {
        const BackupFile* f = entry_of(b, i);
        whole = whole && f && f->name == CONFIG_FILES[i].name;
      }
      if (whole) out.push_back(std::move(b));
    } catch (const std::exception&) {
    }
  }
  // Newest epoch first. Backups with the same epoch are ordered by id, descending.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    return a.epoch != b.epoch ? a.epoch > b.epoch : a.id > b.id;
  });
  return out;
}

// ---- the reader

// The stamp in a backup folder's name: "_bak_native_<stamp>[-n]",
// "<host>-<stamp>-prebulk[-n]", or the console's "<stamp>[-n]".
std::optional<double> epoch_in_name(BackupLayout layout, const std::string& name) {
  // 15 characters: 8 digits, '-', 6 digits.
  constexpr size_t STAMP = 15;  // %Y%m%d-%H%M%S
  std::string_view s = name;
  // Strips a trailing "-N" of one to three digits: "h-<stamp>-prebulk-2" becomes
  // "h-<stamp>-prebulk".
  auto strip_counter = [](std::string_view v) {
    size_t dash = v.rfind('-');
    if (dash != std::string_view::npos && dash + 1 < v.size() && common::all_digits(v.substr(dash + 1)) &&
        v.size() - dash - 1 < 4)
      v = v.substr(0, dash);
    return v;
  };
  std::string_view stamp;
  if (layout == BackupLayout::Native && s.starts_with(NATIVE_BACKUP_PREFIX)) {
    // The stamp is the 15 characters right after the prefix; a counter after it is ignored.
    stamp = s.substr(std::string_view(NATIVE_BACKUP_PREFIX).size()).substr(0, STAMP);
  } else if (layout == BackupLayout::BulkAdd || layout == BackupLayout::Deliver) {
    s = strip_counter(s);
    if (!s.ends_with("-prebulk")) return std::nullopt;
    s.remove_suffix(std::string_view("-prebulk").size());
    if (s.size() < STAMP) return std::nullopt;
    // The stamp is taken from the end, just before "-prebulk", because the host part may contain
    // dashes.
    stamp = s.substr(s.size() - STAMP);
  } else {
    // Console and folder names are read from their first 15 characters.
    stamp = s.substr(0, STAMP);
  }
  try {
    // epoch_of_stamp refuses anything that is not exactly a stamp, so a short or other name gives
    // nothing.
    return epoch_of_stamp(stamp);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

bool is_prebulk_name(std::string_view name) {
  size_t at = name.rfind("-prebulk");
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + std::string_view("-prebulk").size());
  // "-prebulk" must end the name or be followed by '-' and digits. "x-prebulk-" does not match;
  // unlike strip_counter, there is no limit on the number of digits here.
  return rest.empty() || (rest.size() > 1 && rest[0] == '-' && common::all_digits(rest.substr(1)));
}

BackupLayout layout_of_program(const std::string& program) {
  if (program == "klimora-native") return BackupLayout::Native;
  if (program == "klimora-bulkadd") return BackupLayout::BulkAdd;
  if (program == "klimora-deliver") return BackupLayout::Deliver;
  if (program == CONSOLE_PROGRAM) return BackupLayout::Console;
  // Any other program, including an unknown one, is treated as a plain folder.
  return BackupLayout::Folder;
}

// Whether the folder holds backups rather than documents: the program
// directory, _备份, the console's backups/ or its folder of one processor.
bool holds_backups(const fs::path& folder, int depth = 2) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // Links are not followed, so the search stays inside the chosen folder.
    if (!it->is_directory(e) || it->is_symlink(e)) continue;
    const std::string name = utf8_of(it->path().filename());
    if (name.starts_with(NATIVE_BACKUP_PREFIX) || is_prebulk_name(name) ||
        fs::exists(it->path() / BACKUP_MANIFEST, e) || (depth > 1 && holds_backups(it->path(), depth - 1)))
      return true;
  }
  return false;
}

Message where(const fs::path& folder) { return Message("controller.backup_folder", {{"folder", utf8_of(folder)}}); }

}  // namespace

const char* layout_name(BackupLayout layout) {
  switch (layout) {
    case BackupLayout::Console:
      return "console";
    case BackupLayout::Native:
      return "native";
    case BackupLayout::BulkAdd:
      return "bulk-add";
    case BackupLayout::Deliver:
      return "deliver";
    case BackupLayout::Folder:
      return "folder";
  }
  // Reached only for a value outside the enumeration, which is then named "folder".
  return "folder";
}

std::string host_dir_part(std::string_view host) {
  std::string out;
  for (unsigned char c : host) {
    // Dots, colons, characters Windows forbids in file names, and controls all become '_': "a.b:1"
    // becomes "a_b_1".
    const bool bad = c == '.' || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                     c == '>' || c == '|' || c < 0x20 || c == 0x7f;
    out += bad ? '_' : static_cast<char>(c);
  }
  return out;
}

double epoch_of_stamp(std::string_view stamp) {
  auto bad = [&] { return std::invalid_argument("not a time stamp: " + std::string(stamp)); };
  // The stamp must be exactly 15 characters, with '-' at index 8 and digits everywhere else.
  if (stamp.size() != 15 || stamp[8] != '-' || !common::all_digits(stamp.substr(0, 8)) ||
      !common::all_digits(stamp.substr(9)))
    throw bad();
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(stamp.substr(at, n))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // -1 lets mktime decide whether daylight saving time applies; the stamp is read as local time.
  tm.tm_isdst = -1;
  // 60 seconds is allowed, and day 31 is accepted in any month; mktime then normalizes it, so the
  // 31st of a 30-day month becomes the first of the next month.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    throw bad();
  const std::time_t t = std::mktime(&tm);
  // mktime returns -1 when it fails.
  if (t == static_cast<std::time_t>(-1)) throw bad();
  return static_cast<double>(t);
}

bool is_schedule_file_name(const std::string& name) {
  static const std::string prefix = "ClimateScheduler_", suffix = ".dat";
  // At least one character must lie between the prefix and the suffix, and all of them must be
  // digits.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return common::all_digits(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

ProcessorId processor_of(const std::string& host, const std::string& fingerprint) {
  // The host is re-rendered through parse_host_port and host_port_text, then lower-cased, so
  // ProcessorId comparisons ignore ASCII case.
  return {common::lower_ascii(host_port_text(parse_host_port(host))), fingerprint};
}

BackupRequest command_line_backup(std::string program, const std::string& host, std::string fingerprint,
                                  std::string stamp, const DocumentBytes& raw) {
  BackupRequest req;
  req.program = std::move(program);
  try {
    req.processor = processor_of(host, fingerprint);
  } catch (const std::exception&) {
    // A host that does not parse is kept as it was given, lower-cased.
    req.processor = {common::lower_ascii(host), fingerprint};
  }
  req.host = host;
  try {
    req.epoch = epoch_of_stamp(stamp);
  } catch (const std::invalid_argument&) {
    // An unreadable stamp falls back to the current time. The stamp is still kept, and
    // write_backup uses it for the folder name.
    req.epoch = static_cast<double>(std::time(nullptr));
  }
  req.stamp = std::move(stamp);
  // The request holds a pointer to raw, so raw must outlive the request.
  req.raw = &raw;
  return req;
}

fs::path write_backup(BackupLayout layout, const fs::path& app_dir, const BackupRequest& req) {
  std::vector<std::pair<std::string, const std::string*>> stored;
  Backup b = record_of(layout, req, stored);
  // An empty stamp is made from the epoch instead.
  const std::string stamp = req.stamp.empty() ? local_time(req.epoch, common::STAMP_FORMAT) : req.stamp;
  const fs::path app = fs::absolute(app_dir);
  switch (layout) {
    case BackupLayout::Native:
      fs::create_directories(app);
      return write_folder(app, NATIVE_BACKUP_PREFIX + stamp, b, stored);
    case BackupLayout::BulkAdd:
    case BackupLayout::Deliver: {
      const fs::path parent = app / common::path_from_utf8(PREBULK_BACKUP_DIR);
      common::make_private_dir(parent);
      return write_folder(parent, host_dir_part(req.host) + "-" + stamp + "-prebulk", b, stored);
    }
    case BackupLayout::Console:
    case BackupLayout::Folder:
      break;
  }
  // The Console and Folder layouts reach this point and are refused.
  throw std::logic_error("write_backup: the console's backups go through BackupStore");
}

// The folder is chosen by the cleaned address alone. Backups made with another fingerprint, or for
// an address that cleans to the same name, share the folder; list and load tell them apart.
fs::path BackupStore::folder_of(const ProcessorId& p) const { return root_ / safe_name(p.address); }

Backup BackupStore::write(const BackupRequest& req) {
  std::vector<std::pair<std::string, const std::string*>> stored;
  // A copy, so the caller's request is left unchanged.
  BackupRequest console = req;
  if (console.program.empty()) console.program = CONSOLE_PROGRAM;
  Backup b = record_of(BackupLayout::Console, console, stored);
  // The files are the customer's configuration: the store is its owner's only.
  common::make_private_dir(root_);
  const fs::path folder = folder_of(req.processor);
  common::make_private_dir(folder);
  // The folder name is the local time stamp of the epoch, with -2, -3 and so on added for the same
  // second. write_folder sets b.id.
  write_folder(folder, local_time(req.epoch, common::STAMP_FORMAT), b, stored);
  return b;
}

std::vector<Backup> BackupStore::list(const ProcessorId& p) const {
  std::vector<Backup> mine;
  for (auto& b : read_folder(folder_of(p)))
    if (b.processor == p) mine.push_back(std::move(b));
  return mine;
}

LoadedBackup BackupStore::load(const ProcessorId& p, const std::string& id) const {
  const Backup* found = nullptr;
  std::vector<Backup> all = read_folder(folder_of(p));
  for (const auto& b : all)
    if (b.id == id) found = &b;
  if (!found) throw Fail(Message("controller.backup_not_here", {{"processor", p.address}}));
  // The same address with another fingerprint gets its own message. A different address whose
  // cleaned name collides, such as "a.b" and "a_b", gets the other-processor message below.
  if (!(found->processor == p) && found->processor.address == p.address)
    throw Fail(Message("controller.backup_other_key", {{"time", found->time},
                                                      {"processor", p.address},
                                                      {"theirs", found->processor.fingerprint},
                                                      {"ours", p.fingerprint}}));
  if (!(found->processor == p))
    throw Fail(Message("controller.backup_other_processor",
                       {{"time", found->time}, {"theirs", found->processor.address}, {"processor", p.address}}));
  LoadedBackup out{*found, {}};
  fs::path dir = folder_of(p) / found->id;
  for (size_t i = 0; i < CONFIG_FILES.size(); ++i) {
    // read_folder keeps only backups that have an entry for every document, so this pointer is not
    // null.
    const BackupFile& f = *entry_of(*found, i);
    std::string bytes;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(dir / f.name, ec);
    if (ec || !fs::exists(st))
      throw Fail(Message("controller.backup_lacks_file", {{"time", found->time}, {"file", f.name}}));
    // The size is checked before anything is read: a swollen or replaced
    // file is refused without loading it.
    uintmax_t size = fs::is_regular_file(st) ? fs::file_size(dir / f.name, ec) : 0;
    if (ec || !fs::is_regular_file(st) || size != static_cast<uintmax_t>(f.size))
      throw Fail(Message("controller.backup_file_changed", {{"time", found->time}, {"file", f.name}}));
    try {
      // The limit is the size just checked, so a file that grew since the check is refused.
      bytes = read_stored(dir / f.name, size);
    } catch (const std::exception&) {
      throw Fail(Message("controller.backup_lacks_file", {{"time", found->time}, {"file", f.name}}));
    }
    if (static_cast<int64_t>(bytes.size()) != f.size || sha256_hex(bytes) != f.sha256)
      throw Fail(Message("controller.backup_file_changed", {{"time", found->time}, {"file", f.name}}));
    // Stored by the entry's name, which read_folder guaranteed to be the document's file name.
    out.files[f.name] = std::move(bytes);
  }
  return out;
}

void BackupStore::prune(const ProcessorId& p) const {
  std::vector<Backup> mine = list(p);  // newest first
  if (mine.size() <= KEEP_BACKUPS) return;
  // The oldest stays: it is the processor as it was before the first write.
  for (size_t i = KEEP_BACKUPS - 1; i + 1 < mine.size(); ++i) {
    std::error_code ec;
    // Removal errors are ignored; a folder that stays is pruned again on the next call.
    fs::remove_all(folder_of(p) / mine[i].id, ec);
  }
}

OpenedBackup open_backup(const fs::path& folder) {
  OpenedBackup out;
  out.folder = folder;
  const Message here = where(folder);
  std::error_code ec;
  // The folder is the operator's choice: a link to it is followed, as a file
  // window would.
  if (!fs::is_directory(folder, ec))
    throw Fail(Message("controller.backup_no_folder", {{"folder", here}}));
  // A trailing separator gives an empty filename, so the parent's name is used: "dir/" gives
  // "dir".
  const std::string name = utf8_of(folder.filename().empty() ? folder.parent_path().filename() : folder.filename());
  auto present = [&](const std::string& n) {
    std::error_code e;
    // A link counts as present even when it leads nowhere; the regular-file check further down
    // refuses it.
    return fs::exists(fs::symlink_status(folder / common::path_from_utf8(n), e));
  };

  // What the folder says of itself: its manifest, else its name and files.
  std::optional<Backup> manifest;
  if (present(BACKUP_MANIFEST)) {
    try {
      manifest = parse_manifest(name, read_stored(folder / BACKUP_MANIFEST, MANIFEST_MAX_BYTES));
    } catch (const std::exception&) {
      // A manifest that exists but does not read is refused; the layout is then not guessed from
      // names.
      throw Fail(Message("controller.backup_manifest_unreadable", {{"folder", here}, {"manifest", BACKUP_MANIFEST}}));
    }
  }
  bool key_names = false;
  for (const auto& f : CONFIG_FILES) key_names = key_names || present(f.key);
  BackupLayout layout = BackupLayout::Folder;
  if (manifest) {
    // A manifest with a kind means the Console layout; otherwise its program decides.
    layout = manifest->kind.empty() ? layout_of_program(manifest->program) : BackupLayout::Console;
  } else if (key_names && is_prebulk_name(name)) {
    layout = BackupLayout::BulkAdd;
  } else if (name.starts_with(NATIVE_BACKUP_PREFIX)) {
    layout = BackupLayout::Native;
  } else if (is_prebulk_name(name)) {
    layout = BackupLayout::Deliver;
  }
  out.layout = layout_name(layout);

  // The name each document lies under.
  // Missing: the documents, and each as the folder would name it.
  std::vector<std::string> names, missing;
  std::vector<Message> missing_shown;
  for (size_t i = 0; i < CONFIG_FILES.size(); ++i) {
    const auto& f = CONFIG_FILES[i];
    std::string n;
    if (manifest) {
      const BackupFile* e = entry_of(*manifest, i);
      // A manifest must list every document, or the folder is refused.
      if (!e)
        throw Fail(Message("controller.backup_manifest_lacks",
                           {{"folder", here}, {"manifest", BACKUP_MANIFEST}, {"file", f.name}}));
      n = e->name;
    } else if (layout == BackupLayout::BulkAdd && present(f.key)) {
      n = f.key;
    } else {
      n = f.name;
    }
    if (!present(n)) {
      missing.push_back(f.name);
      // A missing document is shown by its file name, or by a message pairing the stored name with
      // the file name.
      missing_shown.push_back(n == f.name ? Message::verbatim(n)
                                          : Message("controller.backup_file_as", {{"name", n}, {"file", f.name}}));
    }
    names.push_back(n);
  }
  if (!missing.empty()) {
    // The case without a manifest, in the bulk-add or deliver layout, where only the third
    // document is missing gets a message of its own.
    const bool old_three = !manifest && (layout == BackupLayout::BulkAdd || layout == BackupLayout::Deliver) &&
                           missing == std::vector<std::string>{CONFIG_FILES[2].name};
    if (old_three)
      throw Fail(Message("controller.backup_old_three", {{"folder", here}, {"path", SYSTEM}}));
    // When every document is missing and the folder holds backups, the operator picked a folder of
    // backups rather than a backup.
    if (missing.size() == CONFIG_FILES.size() && holds_backups(folder))
      throw Fail(Message("controller.backup_folder_of_backups", {{"folder", utf8_of(folder)}}));
    throw Fail(Message("controller.backup_lacks_files", {{"folder", here}, {"files", std::move(missing_shown)}}));
  }

  // The documents, each checked against the manifest before it is handed out.
  std::optional<fs::file_time_type> newest;
  for (size_t i = 0; i < CONFIG_FILES.size(); ++i) {
    const std::string& n = names[i];
    const fs::path p = folder / common::path_from_utf8(n);
    fs::file_status st = fs::symlink_status(p, ec);
    // Each document must be a regular file itself, not a link.
    if (ec || !fs::is_regular_file(st))
      throw Fail(Message("controller.backup_not_regular", {{"folder", here}, {"file", n}}));
    const uintmax_t size = fs::file_size(p, ec);
    if (ec) throw Fail(Message("controller.backup_unreadable", {{"folder", here}, {"file", n}, {"error", ec.message()}}));
    if (size > BACKUP_FILE_MAX_BYTES)
      throw Fail(Message("controller.backup_too_big", {{"folder", here}, {"file", n}, {"size", static_cast<int64_t>(size)}}));
    const BackupFile* e = manifest ? entry_of(*manifest, i) : nullptr;
    auto changed = [&] {
      return Fail(Message("controller.backup_manifest_mismatch", {{"folder", here}, {"file", n}, {"manifest", BACKUP_MANIFEST}}));
    };
    // The size is compared with the manifest before reading, so a mismatched file is never loaded.
    if (e && size != static_cast<uintmax_t>(e->size)) throw changed();
    std::string bytes;
    try {
      // read_stored checks again that the file is regular and within the size limit, at the moment
      // it reads it.
      bytes = read_stored(p, BACKUP_FILE_MAX_BYTES);
    } catch (const std::exception& x) {
      throw Fail(Message("controller.backup_unreadable", {{"folder", here}, {"file", n}, {"error", x.what()}}));
    }
    if (e && (static_cast<int64_t>(bytes.size()) != e->size || sha256_hex(bytes) != e->sha256)) throw changed();
    // The newest modification time among the documents, used only when no stamp gives the time.
    if (auto t = fs::last_write_time(p, ec); !ec && (!newest || t > *newest)) newest = t;
    // Stored under the file name, whatever name the document had on disk.
    out.documents[CONFIG_FILES[i].name] = std::move(bytes);
  }

  // With a manifest, the processor, time and epoch come from it. Otherwise out.processor is left
  // empty.
  if (manifest) {
    out.processor = manifest->processor;
    out.time = manifest->time;
    out.epoch = manifest->epoch;
    return out;
  }
  // The Folder layout never reads a stamp from its name.
  std::optional<double> epoch = layout == BackupLayout::Folder ? std::nullopt : epoch_in_name(layout, name);
  if (!epoch && newest) {
    const auto since = std::chrono::file_clock::to_sys(*newest).time_since_epoch();
    // Converts file_clock to system time and truncates to whole seconds.
    epoch = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
  // With neither a stamp nor a modification time, the epoch is 0.
  out.epoch = epoch.value_or(0);
  out.time = local_time(out.epoch, common::RECORD_FORMAT);
  return out;
}

}  // namespace klimora::controller
