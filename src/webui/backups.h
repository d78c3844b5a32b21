// The console's write backups: before a write replaces anything, the four
// files exactly as read for it, with a small manifest, in one folder per
// processor and one sub-folder per write under the program directory. They
// let an installer undo a write from the page.
//
// A backup is whole or absent: it is written under a temporary name and
// renamed into place. The store never lists or loads a backup of another
// processor, never takes a path from its callers (a backup id is only ever
// matched against the folder names it lists), never hands out a file whose
// SHA-256 differs from the manifest's, and never holds a password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "webui/documents.h"

namespace klimora::webui {

inline constexpr const char* BACKUP_DIR = "backups";      // in the program directory
inline constexpr const char* BACKUP_MANIFEST = "manifest.json";
inline constexpr size_t KEEP_BACKUPS = 20;                 // per processor, the first one among them

// Which processor a backup belongs to: the address dialled ("host:port") and
// the SHA-256 fingerprint of its host key ("SHA256:..."; "" when unknown).
struct ProcessorId {
  std::string address;
  std::string fingerprint;
  friend bool operator==(const ProcessorId&, const ProcessorId&) = default;
};

// The processor of an operator's host text: "host:port", host lower-cased.
ProcessorId processor_of(const std::string& host, const std::string& fingerprint);

struct BackupFile {
  std::string name;    // one of CLUSTER's file names
  int64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct Backup {
  std::string id;    // the sub-folder's name
  std::string kind;  // "apply" or "restore": the write it was kept for
  ProcessorId processor;
  std::string time;  // local time, "%Y-%m-%d %H:%M:%S"
  double epoch = 0;  // the same instant, seconds since 1970
  int64_t zones_before = 0, zones_after = 0;
  std::vector<BackupFile> files;               // CLUSTER order
  std::vector<std::string> created_schedules;  // schedule file names the write created
};

// What a backup is taken for.
struct BackupRequest {
  std::string kind;
  ProcessorId processor;
  double epoch = 0;
  int64_t zones_before = 0, zones_after = 0;
  const RawFiles* raw = nullptr;  // the four files by name
  std::vector<std::string> created_schedules;
};

// A loaded backup whose files all passed their SHA-256.
struct LoadedBackup {
  Backup backup;
  RawFiles files;
};

// Whether `name` is a schedule file name the store accepts from a manifest:
// "ClimateScheduler_" + digits + ".dat".
bool is_schedule_file_name(const std::string& name);

class BackupStore {
 public:
  // `root`: the folder that holds one folder per processor.
  explicit BackupStore(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const noexcept { return root_; }

  // The processor's folder.
  std::filesystem::path folder_of(const ProcessorId& p) const;

  // Writes the backup whole (files and manifest under a temporary name, each
  // flushed to disk, then renamed into place) and returns it. Raises
  // std::runtime_error with the reason when it cannot; nothing is left then.
  Backup write(const BackupRequest& req);
  // The processor's backups, newest first. Unreadable ones are passed over.
  std::vector<Backup> list(const ProcessorId& p) const;
  // The backup `id` of this processor with its files. Raises Fail when the id
  // is not one of this processor's backups, when the backup names another
  // processor, or when a file is missing or fails its SHA-256.
  LoadedBackup load(const ProcessorId& p, const std::string& id) const;
  // Keeps KEEP_BACKUPS of the processor's backups: its first one and the
  // newest others. Failures to remove are ignored.
  void prune(const ProcessorId& p) const;

 private:
  std::filesystem::path root_;
};

}  // namespace klimora::webui
