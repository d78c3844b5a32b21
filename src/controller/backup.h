// The backups every front end keeps of a processor's documents before it
// writes them, and the one reader that opens any of them again.
//
// Each program keeps its backups where it always has, under the names it
// always has: the console in backups/<processor>/<id>/, klimora-native in
// _bak_native_<stamp>/, klimora-bulkadd and klimora-deliver in
// _备份/<host>-<stamp>-prebulk/ (bulk-add under the documents' key names).
// Every one of them now holds the four documents as read and a manifest.json
// in one format: the processor, the time, the program, and each file's name,
// size and SHA-256.
//
// A backup is whole or absent: it is written under a temporary name, each
// file flushed to disk, and renamed into place. The writer never replaces an
// earlier backup and never leaves its parent folder, whatever the host text
// holds. The reader opens exactly the folder it is given: it never follows a
// path a manifest names, never reads a file that is a link or beyond a sane
// size, never hands out a document whose size or SHA-256 differs from its
// manifest's, and writes nothing. Neither ever holds a password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace klimora::controller {

inline constexpr const char* BACKUP_MANIFEST = "manifest.json";
// The console's backups, in the program directory.
inline constexpr const char* CONSOLE_BACKUP_DIR = "backups";
// The bulk-add and delivery backups, in the program directory.
inline constexpr const char* PREBULK_BACKUP_DIR = "_备份";  // catalogue-exempt: a folder name older backups use
inline constexpr const char* NATIVE_BACKUP_PREFIX = "_bak_native_";
inline constexpr size_t KEEP_BACKUPS = 20;  // console backups per processor, the first one among them
// No document of a processor comes near this; a bigger file is not one.
inline constexpr uintmax_t BACKUP_FILE_MAX_BYTES = uintmax_t{256} << 20;

// Document file name -> its bytes exactly as read.
using DocumentBytes = std::map<std::string, std::string>;

// Which processor a backup belongs to: the address dialled ("host:port") and
// the SHA-256 fingerprint of its host key ("SHA256:..."; "" when unknown).
// An address "" means the backup does not say.
struct ProcessorId {
  std::string address;
  std::string fingerprint;
  friend bool operator==(const ProcessorId&, const ProcessorId&) = default;
};

// The processor of an operator's host text: "host:port", host lower-cased.
ProcessorId processor_of(const std::string& host, const std::string& fingerprint);

// Where a backup lies and what its files are called.
enum class BackupLayout { Console, Native, BulkAdd, Deliver, Folder };
// "console", "native", "bulk-add", "deliver", "folder".
const char* layout_name(BackupLayout layout);

struct BackupFile {
  std::string name;  // as stored in the folder
  int64_t size = 0;
  std::string sha256;  // lower-case hex
};

// A backup as its manifest describes it.
struct Backup {
  std::string id;       // the folder's name
  std::string program;  // the writer: "klimora", "klimora-native", ...
  ProcessorId processor;
  std::string time;  // local time, "%Y-%m-%d %H:%M:%S"
  double epoch = 0;  // the same instant, seconds since 1970
  std::vector<BackupFile> files;  // the documents' order
  // The console's own record of the write it was kept for.
  std::string kind;  // "apply" or "restore"
  int64_t zones_before = 0, zones_after = 0;
  std::vector<std::string> created_schedules;  // schedule file names the write created
};

// What a backup is taken of and when.
struct BackupRequest {
  std::string program;
  ProcessorId processor;
  std::string host;  // as typed: the bulk-add and delivery folder names carry it
  double epoch = 0;
  std::string stamp;  // local time "%Y%m%d-%H%M%S" for the folder name; "" means from `epoch`
  const DocumentBytes* raw = nullptr;  // the four documents by file name
  // The console's members.
  std::string kind;
  int64_t zones_before = 0, zones_after = 0;
  std::vector<std::string> created_schedules;
};

// The host as one file name component: "." -> "_" (10.0.0.5 -> 10_0_0_5),
// and path separators and characters a Windows file name cannot hold -> "_".
std::string host_dir_part(std::string_view host);
// Seconds since 1970 of a local "%Y%m%d-%H%M%S" stamp; raises
// std::invalid_argument for anything else.
double epoch_of_stamp(std::string_view stamp);
// Whether `name` is a schedule file name: "ClimateScheduler_" + digits + ".dat".
bool is_schedule_file_name(const std::string& name);

// The request of a command line's backup: `program` took it of the processor
// typed as `host` (its host key's fingerprint, "" when unknown) at the local
// time `stamp`, before writing `raw` over.
BackupRequest command_line_backup(std::string program, const std::string& host, std::string fingerprint,
                                  std::string stamp, const DocumentBytes& raw);

// Writes the backup of a command line whole in its layout under the program
// directory (Native: _bak_native_<stamp>; BulkAdd, Deliver:
// _备份/<host>-<stamp>-prebulk), "-2", "-3", ... after a name already taken,
// and returns the folder's absolute path. Raises std::runtime_error with the
// reason when it cannot; nothing is left then.
std::filesystem::path write_backup(BackupLayout layout, const std::filesystem::path& app_dir,
                                   const BackupRequest& req);

// The console's backups: one folder per processor, one sub-folder per write.
// The store never lists or loads a backup of another processor and never
// takes a path from its callers (a backup id is only ever matched against
// the folder names it lists).
struct LoadedBackup {
  Backup backup;
  DocumentBytes files;
};
class BackupStore {
 public:
  // `root`: the folder that holds one folder per processor.
  explicit BackupStore(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const noexcept { return root_; }

  // The processor's folder.
  std::filesystem::path folder_of(const ProcessorId& p) const;

  // Writes the backup whole and returns it. Raises std::runtime_error with
  // the reason when it cannot; nothing is left then.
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

// A backup folder of any layout opened again, or a plain folder that holds
// the four documents.
struct OpenedBackup {
  DocumentBytes documents;  // the four documents' bytes by file name
  ProcessorId processor;    // address "" when the folder does not say
  std::string time;         // local time, "%Y-%m-%d %H:%M:%S"
  double epoch = 0;
  std::string layout;  // layout_name of the layout recognised
  std::filesystem::path folder;
};

// Opens exactly `folder`: a backup written by any of the programs above,
// also one from before they kept a manifest (its time then from the folder
// name's stamp, else from the documents' modification time), or a folder
// holding the four documents. Raises common::Fail with the operator's text
// for a missing document (naming it), a manifest that is damaged or whose
// size or SHA-256 differs from a file's (naming the file), a file that is a
// link or too big. The documents' contents are not judged here.
OpenedBackup open_backup(const std::filesystem::path& folder);

}  // namespace klimora::controller
