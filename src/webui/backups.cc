/*
 * Keeps backups of a processor's CLUSTER files on disk: one folder per processor address under
 * root_, and inside it one sub-folder per backup, named from the backup's local time. write stages
 * the files and a JSON manifest in a hidden temporary folder and then renames it into place. list
 * and load find backups through read_folder, which parses each manifest strictly and silently
 * skips any that fail. load also rechecks every file's size and SHA-256 against the manifest
 * before it returns any bytes. prune trims a processor's backups to KEEP_BACKUPS, always sparing
 * the oldest.
 */
#include "webui/backups.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/fail.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "common/wall_clock.h"
#include "controller/host_port.h"
#include "controller/sha256.h"
#include "json/json.h"

namespace klimora::webui {

namespace fs = std::filesystem;
using common::Fail;
using controller::sha256_hex;

namespace {

constexpr int MANIFEST_FORMAT = 1;
// 1 << 20 is 1,048,576 bytes; read_stored refuses a larger manifest before reading any of it.
constexpr uintmax_t MANIFEST_MAX_BYTES = 1 << 20;

std::string local_time(double epoch, const char* format) {
  // Fractional seconds are dropped by flooring, so an epoch of 1700000000.9 formats as 1700000000.
  std::time_t t = static_cast<std::time_t>(std::floor(epoch));
  const std::tm tm = common::local_tm(t);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Letters, digits, '.', '-' stay; anything else becomes '_'.
std::string safe_name(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out.push_back(keep ? c : '_');
  }
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

// A file of the store as it lies: a regular file itself (never a link to
// somewhere else) of at most `max_size` bytes, checked before a byte is read.
std::string read_stored(const fs::path& p, uintmax_t max_size) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  // symlink_status does not follow links, so a symlink reports as not regular and is refused here,
  // even when it points at a regular file.
  if (ec || !fs::is_regular_file(st)) throw std::runtime_error("not a stored file: " + common::utf8_of(p));
  uintmax_t size = fs::file_size(p, ec);
  if (ec || size > max_size) throw std::runtime_error("unexpected size: " + common::utf8_of(p));
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + common::utf8_of(p));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Reaching end of file is normal; any other stream failure while copying raises.
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + common::utf8_of(p));
  return ss.str();
}

// The backup's folder id is not written into the manifest, so write can change the id after the
// manifest is already on disk.
json::Value manifest_json(const Backup& b) {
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
  json::Array created;
  for (const auto& s : b.created_schedules) created.push_back(json::Value(s));
  json::Object m;
  m.set("format", MANIFEST_FORMAT);
  m.set("kind", b.kind);
  m.set("processor", json::Value(std::move(proc)));
  m.set("time", b.time);
  m.set("epoch", b.epoch);
  m.set("zones_before", b.zones_before);
  m.set("zones_after", b.zones_after);
  m.set("files", json::Value(std::move(files)));
  m.set("created_schedules", json::Value(std::move(created)));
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

// Reads a manifest; raises on anything it does not expect. File names are
// kept only when they are CLUSTER's, schedule names only when well formed.
Backup parse_manifest(const std::string& id, const std::string& bytes) {
  json::Value m = json::parse(bytes);
  // The format must be exactly MANIFEST_FORMAT; a missing or non-integer "format" raises inside
  // int_of.
  if (!m.is_object() || int_of(m, "format") != MANIFEST_FORMAT) throw std::runtime_error("manifest: unknown format");
  Backup b;
  b.id = id;
  b.kind = text_of(m, "kind");
  const json::Value* proc = m.find("processor");
  if (!proc || !proc->is_object()) throw std::runtime_error("manifest: no processor");
  b.processor.address = text_of(*proc, "address");
  b.processor.fingerprint = text_of(*proc, "fingerprint");
  b.time = text_of(m, "time");
  const json::Value* epoch = m.find("epoch");
  if (!epoch || !epoch->is_number()) throw std::runtime_error("manifest: no epoch");
  b.epoch = epoch->as_double();
  b.zones_before = int_of(m, "zones_before");
  b.zones_after = int_of(m, "zones_after");
  const json::Value* files = m.find("files");
  if (!files || !files->is_array()) throw std::runtime_error("manifest: no files");
  // b.files follows CLUSTER order, not manifest order. Manifest entries whose names are not in
  // CLUSTER are ignored, and when a name appears twice the last entry wins.
  for (const auto& f : CLUSTER) {
    const json::Value* entry = nullptr;
    for (const auto& e : files->as_array())
      if (e.is_object() && e.find("name") && e.find("name")->get_string() == std::optional<std::string_view>(f.name))
        entry = &e;
    if (!entry) throw std::runtime_error(std::string("manifest: no ") + f.name);
    b.files.push_back({f.name, int_of(*entry, "size"), text_of(*entry, "sha256")});
  }
  const json::Value* created = m.find("created_schedules");
  if (!created || !created->is_array()) throw std::runtime_error("manifest: no created_schedules");
  for (const auto& s : created->as_array()) {
    // Each entry must be a string of the form ClimateScheduler_<digits>.dat; a single bad entry
    // rejects the whole manifest.
    if (!s.is_string() || !is_schedule_file_name(std::string(s.as_string())))
      throw std::runtime_error("manifest: a created schedule is not a schedule file name");
    b.created_schedules.emplace_back(s.as_string());
  }
  return b;
}

// Sub-folder names the store itself makes: digits and '-' only.
bool is_backup_id(const std::string& id) {
  // write produces ids of the form %Y%m%d-%H%M%S, optionally followed by "-n": 15 characters plus
  // the suffix. Names starting with '.', such as the temporary folders, fail this check.
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Every backup in the processor's folder that reads, whoever it names.
std::vector<Backup> read_folder(const fs::path& folder) {
  std::vector<Backup> out;
  std::error_code ec;
  // The processor's folder itself must be a folder of the store, not a link.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) return out;
  // A directory error ends the scan quietly, and whatever was read so far is returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = common::utf8_of(it->path().filename());
    if (!is_backup_id(id)) continue;
    std::error_code kind;
    // is_directory follows links, so the separate is_symlink test is what rejects a link to a
    // directory.
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;  // a link leads out of the store
    try {
      out.push_back(parse_manifest(id, read_stored(it->path() / BACKUP_MANIFEST, MANIFEST_MAX_BYTES)));
    } catch (const std::exception&) {
    }
  }
  // Newest epoch first; backups with equal epochs are ordered by id, descending.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    return a.epoch != b.epoch ? a.epoch > b.epoch : a.id > b.id;
  });
  return out;
}

}  // namespace

bool is_schedule_file_name(const std::string& name) {
  static const std::string prefix = "ClimateScheduler_", suffix = ".dat";
  // At least one character must sit between prefix and suffix, and all of them must be digits.
  // "ClimateScheduler_.dat" fails; "ClimateScheduler_12.dat" passes.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return common::all_digits(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

ProcessorId processor_of(const std::string& host, const std::string& fingerprint) {
  // The host goes through parse_host_port and host_port_text and is then lowercased, so address
  // text that differs only in letter case yields the same ProcessorId.
  return {common::lower_ascii(controller::host_port_text(controller::parse_host_port(host))), fingerprint};
}

fs::path BackupStore::folder_of(const ProcessorId& p) const { return root_ / safe_name(p.address); }

Backup BackupStore::write(const BackupRequest& req) {
  if (!req.raw) throw std::runtime_error("no files to back up");
  Backup b;
  b.kind = req.kind;
  b.processor = req.processor;
  b.epoch = req.epoch;
  b.time = local_time(req.epoch, "%Y-%m-%d %H:%M:%S");
  b.zones_before = req.zones_before;
  b.zones_after = req.zones_after;
  b.created_schedules = req.created_schedules;
  // Every CLUSTER name must be present in req.raw. Sizes and hashes are taken from the in-memory
  // bytes, and a missing name raises before anything touches the disk.
  for (const auto& f : CLUSTER) {
    auto it = req.raw->find(f.name);
    if (it == req.raw->end()) throw std::runtime_error(std::string("no bytes of ") + f.name);
    b.files.push_back({f.name, static_cast<int64_t>(it->second.size()), sha256_hex(it->second)});
  }

  fs::path folder = folder_of(req.processor);
  std::error_code ec;
  // The files are the customer's configuration: the store is its owner's only.
  common::make_private_dir(root_);
  common::make_private_dir(folder);
  const std::string base = local_time(req.epoch, "%Y%m%d-%H%M%S");
  int n = 1;
  // Tries base, then base-2, base-3, and so on. n is shared with the rename loop below, so a retry
  // continues from the last number tried instead of starting over.
  auto next_free_id = [&] {
    for (;; ++n) {
      b.id = n == 1 ? base : base + "-" + std::to_string(n);
      if (!fs::exists(folder / b.id, ec) && !ec) return;
      if (ec) throw std::runtime_error("cannot look into " + common::utf8_of(folder) + ": " + ec.message());
    }
  };
  next_free_id();

  // The leading '.' keeps read_folder from ever listing a half-written backup. The process id
  // keeps two processes from sharing one staging folder.
  fs::path temp = folder / (".writing-" + base + "-" + std::to_string(common::process_id()));
  // Clears a leftover staging folder of the same name from an earlier failed run.
  fs::remove_all(temp, ec);
  try {
    common::make_private_dir(temp);
    for (const auto& f : CLUSTER) common::write_private_file(temp / f.name, req.raw->at(f.name));
    common::write_private_file(temp / BACKUP_MANIFEST, json::dump_spaced(manifest_json(b)) + "\n");
    // Syncing before the rename puts the contents on disk before the backup becomes visible; the
    // later sync of folder makes the rename itself durable.
    common::sync_directory(temp);
    // Another program may have taken the name meanwhile (two consoles in
    // the same second): the backup then takes the next one. Its manifest
    // names no folder, so it stays true.
    for (;;) {
      // If the rename fails and the target does not exist, the error is real and raises; if the
      // target exists, another writer took the name and the loop moves on to the next free id.
      fs::rename(temp, folder / b.id, ec);
      if (!ec) break;
      std::error_code look;
      if (!fs::exists(folder / b.id, look))
        throw std::runtime_error("cannot rename " + common::utf8_of(temp) + ": " + ec.message());
      ++n;
      next_free_id();
    }
    common::sync_directory(folder);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    throw;
  }
  return b;
}

std::vector<Backup> BackupStore::list(const ProcessorId& p) const {
  std::vector<Backup> mine;
  // The folder is chosen by safe_name of the address alone, so each manifest's processor is
  // compared with p before the backup is kept.
  for (auto& b : read_folder(folder_of(p)))
    if (b.processor == p) mine.push_back(std::move(b));
  return mine;
}

LoadedBackup BackupStore::load(const ProcessorId& p, const std::string& id) const {
  const Backup* found = nullptr;
  // Reads every backup in the folder rather than calling list, so a backup belonging to a
  // different processor can be reported as such instead of as missing.
  std::vector<Backup> all = read_folder(folder_of(p));
  for (const auto& b : all)
    if (b.id == id) found = &b;
  if (!found) throw Fail("这台 CH（" + p.address + "）没有这份写入记录，CH 一个字节都没动。请刷新写入记录后再选。");
  // Same address but a different fingerprint: the host key has changed, and the message names both
  // keys.
  if (!(found->processor == p) && found->processor.address == p.address)
    throw Fail("写入记录 " + found->time + " 是 " + p.address + " 上另一台 CH 的：它的主机密钥（" +
               found->processor.fingerprint + "）和这台 CH 的（" + p.fingerprint +
               "）不一样，不能恢复到这台 CH 上，CH 一个字节都没动。");
  // A different address whose safe_name maps to the same folder, for example "a:1" and "a_1" both
  // giving "a_1".
  if (!(found->processor == p))
    throw Fail("写入记录 " + found->time + " 是另一台 CH（" + found->processor.address +
               "）的，不能恢复到这台 CH（" + p.address + "）上，CH 一个字节都没动。");
  LoadedBackup out{*found, {}};
  fs::path dir = folder_of(p) / found->id;
  for (const auto& f : found->files) {
    std::string bytes;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(dir / f.name, ec);
    if (ec || !fs::exists(st))
      throw Fail("写入记录 " + found->time + " 缺了 " + f.name + "，这次没有恢复，CH 一个字节都没动。");
    // The size is checked before anything is read: a swollen or replaced
    // file is refused without loading it.
    uintmax_t size = fs::is_regular_file(st) ? fs::file_size(dir / f.name, ec) : 0;
    if (ec || !fs::is_regular_file(st) || f.size < 0 || size != static_cast<uintmax_t>(f.size))
      throw Fail("写入记录 " + found->time + " 里的 " + f.name +
                 " 和记下的校验值（SHA-256）对不上，可能被改过或损坏了。这次没有恢复，CH 一个字节都没动。");
    try {
      // The expected size serves as the cap, so a file that grew after the stat above is refused
      // by read_stored.
      bytes = read_stored(dir / f.name, size);
    } catch (const std::exception&) {
      throw Fail("写入记录 " + found->time + " 缺了 " + f.name + "，这次没有恢复，CH 一个字节都没动。");
    }
    // Size is compared again because the file may have changed between the stat and the read; the
    // hash must then equal the one recorded in the manifest.
    if (static_cast<int64_t>(bytes.size()) != f.size || sha256_hex(bytes) != f.sha256)
      throw Fail("写入记录 " + found->time + " 里的 " + f.name +
                 " 和记下的校验值（SHA-256）对不上，可能被改过或损坏了。这次没有恢复，CH 一个字节都没动。");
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
    fs::remove_all(folder_of(p) / mine[i].id, ec);
  }
}

}  // namespace klimora::webui
