/*
 * Keeps a crash-safe journal of a multi-file write on the processor and settles it on a later
 * connection. write_journal stores every file's old bytes, plus the new bytes of files that are
 * not documents, in two blobs, and commits a JSON record that holds hashes and byte spans.
 * settle_journal reads the record back, treats anything unexpected as damage, and compares each
 * file's present bytes against its before and after hashes. From that comparison it finishes the
 * write, puts the old files back, keeps things as they are, or stops at a conflict or damage, and
 * then removes the journal. The rest renders the outcome for the operator, checks whether another
 * writer holds the lock, and stops the command line when a journal blocks writing.
 */
#include "controller/journal.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/exit_request.h"
#include "common/fail.h"
#include "common/files.h"
#include "common/local_time.h"
#include "common/process.h"
#include "common/text.h"
#include "common/version.h"
#include "controller/file_ops.h"
#include "controller/link_error.h"
#include "controller/paths.h"
#include "controller/schedules.h"
#include "controller/sha256.h"
#include "controller/writer_lock.h"
#include "json/json.h"

namespace klimora::controller {

namespace {

using common::Message;

const std::string DIR = JOURNAL_DIR;
const std::string RECORD = JOURNAL_RECORD;
const std::string RECORD_TEMP = std::string(JOURNAL_RECORD) + TEMP_SUFFIX;
const std::string OLD_BLOB = DIR + "/old.bin";
const std::string NEW_BLOB = DIR + "/new.bin";
// Folder permission bits used when the journal folder is created.
constexpr uint32_t DIR_MODE = 0775;

// The journal's own failures: a damaged record, a blob that does not match.
class JournalDamaged : public std::runtime_error {
 public:
  // what() is rendered in Chinese up front; the Message is kept so callers can render it in the
  // current language.
  explicit JournalDamaged(Message message)
      : std::runtime_error(message.render(common::Lang::zh)), message_(std::move(message)) {}
  const Message& message() const noexcept { return message_; }

 private:
  Message message_;
};

std::optional<std::string> read_if_present(SftpClient& sftp, const std::string& path) {
  try {
    return sftp.read_file(path);
  } catch (const SftpError& e) {
    // Only "no such file" counts as absent; any other failure of the file channel reaches the
    // caller.
    if (e.status() == SftpStatus::NoSuchFile) return std::nullopt;
    throw;
  }
}

void remove_quietly(SftpClient& sftp, const std::string& path) {
  try {
    sftp.remove(path);
  } catch (const SftpError&) {
  }
}

// The folder's files other than the record, and the folder; what will not go stays.
void sweep(SftpClient& sftp) {
  // The record is deliberately not in this list, so a committed journal survives a sweep;
  // remove_journal deletes the record itself before sweeping.
  for (const auto& p : {RECORD_TEMP, OLD_BLOB, NEW_BLOB}) remove_quietly(sftp, p);
  try {
    sftp.rmdir(DIR);
  } catch (const SftpError&) {
  }
}

// Temporary copies the documents' replacement leaves beside a whole target.
void tidy_copies(SftpClient& sftp) {
  for (const auto& f : CONFIG_FILES) {
    const std::string path = f.path;
    if (!remote_exists(sftp, path)) continue;  // a missing target keeps every copy
    // ".wbtmp" is left by upload and ".wbput" by write_whole. Both are removed only beside an
    // existing target.
    remove_quietly(sftp, path + TEMP_SUFFIX);
    remove_quietly(sftp, path + ".wbput");
  }
}

// Paths and writer fields become valid UTF-8 so the record is always a valid document; undecodable
// bytes turn into the replacement character.
std::string utf8(std::string_view s) { return json::decode_utf8(s, json::Utf8Errors::Replace); }

json::Value sha_or_null(const std::optional<std::string>& bytes) {
  return bytes ? json::Value(sha256_hex(*bytes)) : json::Value();
}

// A span is [offset, size] into one of the blobs.
json::Value span(uint64_t at, uint64_t size) {
  json::Array a;
  a.push_back(json::Value(static_cast<int64_t>(at)));
  a.push_back(json::Value(static_cast<int64_t>(size)));
  return json::Value(std::move(a));
}

// --- reading a record back; anything unexpected is damage

const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m) throw JournalDamaged(Message("controller.journal_lacks", {{"key", key}}));
  return *m;
}

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  if (!m.is_string()) throw JournalDamaged(Message("controller.journal_not_text", {{"key", key}}));
  return std::string(m.as_string());
}

std::optional<std::string> sha_of(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  if (m.is_null()) return std::nullopt;
  // A hash must be exactly 64 lowercase hex digits. JSON null means the file had no bytes on that
  // side.
  if (!m.is_string() || m.as_string().size() != 64 ||
      m.as_string().find_first_not_of("0123456789abcdef") != std::string_view::npos)
    throw JournalDamaged(Message("controller.journal_not_sha", {{"key", key}}));
  return std::string(m.as_string());
}

uint64_t count_of(const json::Value& v) {
  // A negative or non-integer offset, size or mode is damage, so the cast below never wraps.
  if (!v.is_int() || v.as_int() < 0) throw JournalDamaged(Message("controller.journal_bad_count"));
  return static_cast<uint64_t>(v.as_int());
}

void span_of(const json::Value& v, std::string_view key, uint64_t& at, uint64_t& size) {
  const json::Value& m = member(v, key);
  if (!m.is_array() || m.as_array().size() != 2) throw JournalDamaged(Message("controller.journal_bad_span", {{"key", key}}));
  at = count_of(m.as_array()[0]);
  size = count_of(m.as_array()[1]);
}

bool is_document_path(std::string_view path) {
  return std::any_of(CONFIG_FILES.begin(), CONFIG_FILES.end(), [&](const ConfigFile& f) { return path == f.path; });
}

// A schedule file in the schedule folder, named as this tool names them.
bool is_schedule_path(std::string_view path) {
  // The name must be SCHEDULE_PREFIX, an optional "-", 1 to 19 digits, then SCHEDULE_SUFFIX, and
  // it must sit directly in SCHEDULE_DIR. Anything else is a foreign file.
  const std::string dir = std::string(SCHEDULE_DIR) + "/";
  if (!path.starts_with(dir)) return false;
  std::string_view name = path.substr(dir.size());
  const std::string_view prefix = SCHEDULE_PREFIX, suffix = SCHEDULE_SUFFIX;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.starts_with('-')) digits.remove_prefix(1);
  return !digits.empty() && digits.size() <= 19 && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

struct Blobs {
  std::string old_bytes, new_bytes;
};

Journal parse_record(std::string_view bytes) {
  json::Value doc;
  try {
    doc = json::parse_bytes(bytes, json::Utf8Errors::Replace);
  } catch (const std::exception& e) {
    throw JournalDamaged(Message("controller.journal_unparsable", {{"error", e.what()}}));
  }
  if (!doc.is_object()) throw JournalDamaged(Message("controller.journal_not_object"));
  const json::Value& format = member(doc, "format");
  if (!format.is_integer()) throw JournalDamaged(Message("controller.journal_format_not_integer"));
  // An integer other than JOURNAL_FORMAT is reported as a newer format, with the value found.
  if (!format.is_int() || format.as_int() != JOURNAL_FORMAT)
    throw JournalDamaged(Message("controller.journal_newer", {{"format", json::dump_json(format)}}));
  Journal j;
  const json::Value& w = member(doc, "writer");
  if (!w.is_object()) throw JournalDamaged(Message("controller.journal_writer_not_object"));
  j.writer = {text_of(w, "program"), text_of(w, "version"), text_of(w, "laptop"), text_of(w, "user"), text_of(w, "time")};
  // A null total hash becomes an empty string, and no hex digest equals that.
  j.old_sha = sha_of(doc, "old_sha256").value_or("");
  j.new_sha = sha_of(doc, "new_sha256").value_or("");
  const json::Value& files = member(doc, "files");
  if (!files.is_array() || files.as_array().empty()) throw JournalDamaged(Message("controller.journal_files_not_list"));
  for (const json::Value& f : files.as_array()) {
    if (!f.is_object()) throw JournalDamaged(Message("controller.journal_file_not_object"));
    JournalFile jf;
    jf.path = text_of(f, "path");
    const json::Value& doc_flag = member(f, "document");
    if (!doc_flag.is_bool()) throw JournalDamaged(Message("controller.journal_document_not_bool"));
    jf.document = doc_flag.as_bool();
    // A document must be one of CONFIG_FILES and any other entry must be a schedule file, so a
    // damaged record cannot make settle_journal write or remove an arbitrary path.
    if (jf.document ? !is_document_path(jf.path) : !is_schedule_path(jf.path))
      throw JournalDamaged(Message("controller.journal_foreign_file", {{"path", jf.path}}));
    jf.before = sha_of(f, "before");
    jf.after = sha_of(f, "after");
    span_of(f, "old", jf.old_at, jf.old_size);
    span_of(f, "new", jf.new_at, jf.new_size);
    // Documents always have both hashes. Settlement reads *before and *after for them without a
    // check.
    if (jf.document && (!jf.before || !jf.after)) throw JournalDamaged(Message("controller.journal_lacks_sha", {{"path", jf.path}}));
    const json::Value& mode = member(f, "mode");
    // Only the permission and set-id bits are kept, as in upload.
    if (!mode.is_null()) jf.mode = static_cast<uint32_t>(count_of(mode) & MODE_MASK);
    // Each path may appear once; two entries would make the same file put back twice.
    if (std::any_of(j.files.begin(), j.files.end(), [&](const JournalFile& o) { return o.path == jf.path; }))
      throw JournalDamaged(Message("controller.journal_file_twice", {{"path", jf.path}}));
    j.files.push_back(std::move(jf));
  }
  return j;
}

std::string_view piece(const std::string& blob, uint64_t at, uint64_t size, const std::string& path) {
  // The bounds check avoids overflow: a blob of 10 bytes with at 8 and size 3 fails because 3 > 10
  // - 8.
  if (at > blob.size() || size > blob.size() - at) throw JournalDamaged(Message("controller.journal_span_outside", {{"path", path}}));
  return std::string_view(blob).substr(at, size);
}

// The old bytes of a file that had any, checked against the record.
std::string old_bytes(const Blobs& b, const JournalFile& f) {
  // The piece's hash is checked against the record, so a blob cut short or swapped is caught
  // before any bytes are written.
  std::string bytes(piece(b.old_bytes, f.old_at, f.old_size, f.path));
  if (sha256_hex(bytes) != *f.before) throw JournalDamaged(Message("controller.journal_old_mismatch", {{"path", f.path}}));
  return bytes;
}

std::string new_bytes(const Blobs& b, const JournalFile& f) {
  std::string bytes(piece(b.new_bytes, f.new_at, f.new_size, f.path));
  if (sha256_hex(bytes) != *f.after) throw JournalDamaged(Message("controller.journal_new_mismatch", {{"path", f.path}}));
  return bytes;
}

enum class Now { Old, New, Missing, Other };

// Where a file stands against the journal: its old bytes (or absent when it
// was free), its new bytes (or absent when the write removes it), or neither.
// A document with no file at all is not someone else's change: a replacement
// cut between plain renames leaves it so, and its old bytes are kept.
Now now_of(const JournalFile& f, const std::optional<std::string>& bytes) {
  // When the file is absent, absence is the old state if the file was free before and the new
  // state if the write removes it. A document that existed before and now has no file is Missing,
  // not Other.
  if (!bytes) {
    if (!f.before) return Now::Old;
    if (!f.after) return Now::New;
    return f.document ? Now::Missing : Now::Other;
  }
  const std::string sha = sha256_hex(*bytes);
  // Old is tested first, so a file whose before and after hashes match counts as Old.
  if (f.before && sha == *f.before) return Now::Old;
  if (f.after && sha == *f.after) return Now::New;
  return Now::Other;
}

std::string name_of(const JournalFile& f) { return remote_basename(f.path); }

void write_whole(SftpClient& sftp, const std::string& path, std::string_view bytes, std::optional<uint32_t> mode) {
  // An existing file is replaced in place with its owner and mode. A missing one is written under
  // ".wbput" and renamed, so the path only ever appears whole.
  if (remote_exists(sftp, path)) {
    upload(sftp, path, bytes);
  } else {
    const std::string put = path + ".wbput";
    sftp.write_file(put, bytes);
    sftp.rename(put, path);
  }
  if (!mode) return;
  // Setting the recorded mode is best effort; a refusal leaves the bytes written.
  try {
    SftpAttrs a;
    a.permissions = *mode;
    sftp.setstat(path, a);
  } catch (const SftpError&) {
  }
}

void remove_if_present(SftpClient& sftp, const std::string& path) {
  try {
    sftp.remove(path);
  } catch (const SftpError& e) {
    // Already gone counts as done, so settling twice does not fail.
    if (e.status() != SftpStatus::NoSuchFile) throw;
  }
}

Message writer_message(const JournalWriter& w) {
  std::vector<Message> who{Message::verbatim(w.program)};
  // Empty fields are left out, so a writer with only a program name is named by that alone.
  if (!w.laptop.empty()) who.emplace_back("controller.writer_laptop", std::initializer_list<common::Arg>{{"laptop", w.laptop}});
  if (!w.user.empty()) who.emplace_back("controller.writer_user", std::initializer_list<common::Arg>{{"user", w.user}});
  if (!w.time.empty()) who.emplace_back("controller.writer_time", std::initializer_list<common::Arg>{{"time", w.time}});
  return Message::sequence(std::move(who));
}

}  // namespace

// The version is the build's own KLIMORA_VERSION; the time is local, in RECORD_FORMAT.
JournalWriter journal_writer(std::string_view program, std::string_view user) {
  return {std::string(program), KLIMORA_VERSION, common::machine_name(), std::string(user),
          common::local_time_now(common::RECORD_FORMAT)};
}

void write_journal(SftpClient& sftp, const JournalWriter& writer, const std::vector<Replacement>& files,
                   const std::vector<TransactionFiles::Noted>& extras) {
  if (remote_exists(sftp, DIR)) {
    // A record still present means an earlier write was never settled, so nothing is overwritten.
    // Without a record, the folder holds only leftovers, which are swept.
    if (remote_exists(sftp, RECORD))
      throw common::Fail(Message("controller.journal_still_there", {{"record", RECORD}}));
    sweep(sftp);
  }
  Blobs b;
  json::Array entries;
  // Documents store only their old bytes, with an empty new span. Finishing a write never rewrites
  // them; they count as finished only when they already hold the new bytes.
  for (const auto& f : files) {
    json::Object e;
    e.set("path", utf8(f.path));
    e.set("document", true);
    e.set("before", json::Value(sha256_hex(f.original)));
    e.set("after", json::Value(sha256_hex(f.bytes)));
    // Spans follow the blob as it grows: documents of 100 and 50 bytes get old spans [0,100] and
    // [100,50], and the old blob is 150 bytes.
    e.set("old", span(b.old_bytes.size(), f.original.size()));
    e.set("new", span(0, 0));
    e.set("mode", json::Value());
    b.old_bytes += f.original;
    entries.push_back(json::Value(std::move(e)));
  }
  for (const auto& n : extras) {
    // Such a file was absent before and after, so there is nothing to restore or finish.
    if (n.removed && !n.original) continue;  // written and removed again by the step: never touched
    json::Object e;
    e.set("path", utf8(n.path));
    e.set("document", false);
    e.set("before", sha_or_null(n.original));
    e.set("after", n.removed ? json::Value() : json::Value(sha256_hex(n.bytes)));
    e.set("old", span(n.original ? b.old_bytes.size() : 0, n.original ? n.original->size() : 0));
    e.set("new", span(n.removed ? 0 : b.new_bytes.size(), n.removed ? 0 : n.bytes.size()));
    // A removed file has no mode to restore.
    e.set("mode", n.mode && !n.removed ? json::Value(static_cast<int64_t>(*n.mode)) : json::Value());
    if (n.original) b.old_bytes += *n.original;
    if (!n.removed) b.new_bytes += n.bytes;
    entries.push_back(json::Value(std::move(e)));
  }
  json::Object w;
  w.set("program", utf8(writer.program));
  w.set("version", utf8(writer.version));
  w.set("laptop", utf8(writer.laptop));
  w.set("user", utf8(writer.user));
  w.set("time", utf8(writer.time));
  json::Object record;
  record.set("format", JOURNAL_FORMAT);
  record.set("writer", json::Value(std::move(w)));
  record.set("old_sha256", json::Value(sha256_hex(b.old_bytes)));
  record.set("new_sha256", json::Value(sha256_hex(b.new_bytes)));
  record.set("files", json::Value(std::move(entries)));
  const std::string text = json::dump_json(json::Value(std::move(record)));

  try {
    SftpAttrs mode;
    mode.permissions = DIR_MODE;
    // The blobs are written before the record, so a record under its final name always has
    // complete blobs beside it.
    sftp.mkdir(DIR, mode);
    sftp.write_file(OLD_BLOB, b.old_bytes);
    sftp.write_file(NEW_BLOB, b.new_bytes);
    sftp.write_file(RECORD_TEMP, text);
    // The record's arrival under its own name is the journal's commit.
    sftp.rename(RECORD_TEMP, RECORD);
  } catch (const LinkError&) {
    // With the link down nothing can be swept; a folder without a record is swept on the next
    // settle.
    throw;  // the next connect sweeps what stays
  } catch (...) {
    sweep(sftp);
    throw;
  }
}

void remove_journal(SftpClient& sftp) {
  remove_if_present(sftp, RECORD);
  sweep(sftp);
}

// With no journal folder, only stray copies are tidied and the outcome stays None. A folder
// without a committed record is swept as leftovers.
Settlement settle_journal(SftpClient& sftp, JournalChoice choice) {
  Settlement s;
  if (!remote_exists(sftp, DIR)) {
    tidy_copies(sftp);
    return s;
  }
  auto record = read_if_present(sftp, RECORD);
  if (!record) {
    sweep(sftp);
    tidy_copies(sftp);
    return s;
  }

  Journal j;
  Blobs b;
  std::vector<Now> now;
  // Everything is verified before anything is written: the record's fields, both blobs against
  // their total hashes, and each file's pieces.
  try {
    j = parse_record(*record);
    s.writer = j.writer;
    b.old_bytes = read_if_present(sftp, OLD_BLOB).value_or("");
    b.new_bytes = read_if_present(sftp, NEW_BLOB).value_or("");
    if (sha256_hex(b.old_bytes) != j.old_sha || sha256_hex(b.new_bytes) != j.new_sha)
      throw JournalDamaged(Message("controller.journal_blobs_mismatch"));
    for (const auto& f : j.files) {
      if (f.before) old_bytes(b, f);
      if (f.after && !f.document) new_bytes(b, f);
    }
  } catch (const JournalDamaged& e) {
    // A damaged journal is left in place, untouched, for the operator to look at.
    s.outcome = Settled::Refused;
    s.problem = Message("controller.journal_problem", {{"record", RECORD}, {"problem", e.message()}});
    return s;
  }

  for (const auto& f : j.files) {
    now.push_back(now_of(f, read_if_present(sftp, f.path)));
    if (now.back() == Now::Other) s.others.push_back(name_of(f));
  }
  // Under Auto, any file changed by someone else stops settlement with the journal kept; an
  // explicit choice goes on and overwrites those files.
  if (!s.others.empty() && choice == JournalChoice::Auto) {
    s.outcome = Settled::Conflict;
    return s;
  }

  if (choice == JournalChoice::Keep) {
    s.outcome = Settled::Kept;
  } else {
    // Only Auto can finish a write. The write counts as done when every document that was meant to
    // change already holds its new bytes.
    bool all_new = choice == JournalChoice::Auto;
    for (size_t i = 0; i < j.files.size(); ++i)
      if (j.files[i].document && now[i] != Now::New && *j.files[i].before != *j.files[i].after) all_new = false;
    if (all_new) {
      s.outcome = Settled::Finished;
      for (size_t i = 0; i < j.files.size(); ++i) {
        const auto& f = j.files[i];
        // Documents are never rewritten here, and schedule files already in their new state are
        // skipped.
        if (f.document || now[i] == Now::New) continue;
        if (f.after)
          write_whole(sftp, f.path, new_bytes(b, f), f.mode);
        else
          remove_if_present(sftp, f.path);
        s.finished.push_back(name_of(f));
      }
    } else {
      s.outcome = Settled::PutBack;
      for (size_t i = 0; i < j.files.size(); ++i) {
        const auto& f = j.files[i];
        // Files still in their old state are left alone. Every other file, including Missing,
        // Other or New, gets its old bytes back, or is removed if it did not exist before.
        if (now[i] == Now::Old) continue;
        if (f.before)
          write_whole(sftp, f.path, old_bytes(b, f), std::nullopt);
        else
          remove_if_present(sftp, f.path);
        s.put_back.push_back(name_of(f));
      }
    }
  }
  // Reached for Finished, PutBack and Kept alike, so in each case the journal is removed once the
  // files are settled.
  tidy_copies(sftp);
  remove_journal(sftp);
  return s;
}

namespace {

// The limit passed to named_or_counted_message for listing file names.
constexpr size_t NAMED = 6;

Message names_message(const std::vector<std::string>& names) { return common::named_or_counted_message(names, NAMED); }

}  // namespace

Message settlement_message(const Settlement& s) {
  const Message who = writer_message(s.writer);
  switch (s.outcome) {
    case Settled::None:
      return Message::verbatim("");
    case Settled::Finished:
      return Message("controller.settled_finished",
                     {{"writer", who},
                      {"schedules", s.finished.empty() ? Message::verbatim("")
                                                       : Message("controller.settled_schedules_done",
                                                                 {{"files", names_message(s.finished)}})}});
    case Settled::PutBack:
      if (s.put_back.empty()) return Message("controller.settled_nothing_changed", {{"writer", who}});
      return Message("controller.settled_put_back", {{"writer", who}, {"files", names_message(s.put_back)}});
    case Settled::Kept:
      return Message("controller.settled_kept");
    case Settled::Conflict:
      return Message("controller.settled_conflict", {{"writer", who}, {"files", names_message(s.others)}});
    case Settled::Refused:
      return Message("controller.settled_refused", {{"problem", s.problem}});
  }
  return Message::verbatim("");
}

std::string settlement_text(const Settlement& s) { return settlement_message(s).text(); }

Message journal_refused_message(std::string_view cause) {
  return Message("controller.journal_not_kept", {{"cause", cause}});
}

std::string journal_refused_text(std::string_view cause) { return journal_refused_message(cause).text(); }

std::optional<Message> writer_elsewhere_message(const std::string& app_dir, std::string_view host) {
  // No lock file: no program of this folder ever wrote there, and none is
  // made just to look.
  std::error_code ec;
  const auto file = common::path_from_utf8(app_dir) / LOCK_DIR / common::path_from_utf8(writer_lock_name(host));
  // Only existence is checked here, so no lock file is created just to look.
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  try {
    // The lock is taken only to test it and is released as soon as this block ends.
    WriterLock held(app_dir, host);
  } catch (const WriterBusy& e) {
    return e.message();
  } catch (const std::exception&) {
    // No lock can be made here (a folder that cannot be written): no writer
    // of this computer can hold one either.
  }
  return std::nullopt;
}

std::optional<std::string> writer_elsewhere(const std::string& app_dir, std::string_view host) {
  if (auto busy = writer_elsewhere_message(app_dir, host)) return busy->text();
  return std::nullopt;
}

void settle_for_command_line(SftpClient& sftp, std::ostream& out, bool writing, const std::string& app_dir,
                             std::string_view host, JournalChoice choice) {
  // While another writer holds the lock, the journal may be that writer's live work, so it is not
  // settled. A write stops; a read only warns.
  if (auto busy = writer_elsewhere_message(app_dir, host)) {
    out << "\n!! " << busy->text() << "\n" << std::flush;
    if (writing) throw common::ExitRequest(Message("controller.nothing_written"));
    return;
  }
  const Settlement s = settle_journal(sftp, choice);
  if (s.outcome == Settled::None) return;
  out << "\n!! " << settlement_message(s).text() << "\n";
  if (s.outcome == Settled::Finished) out << "   " << Message("controller.reboot_later").text() << "\n";
  out << std::flush;
  if (!writing || !blocks_writing(s)) return;
  // Damage gets a plain refusal. Other blocking outcomes also tell the operator to decide on the
  // journal first.
  if (s.outcome == Settled::Refused) throw common::ExitRequest(Message("controller.nothing_written"));
  throw common::ExitRequest(Message::sequence(
      {Message("controller.nothing_written"), Message("common.sentence_gap"), Message("controller.decide_first")}));
}

std::optional<Message> end_write_or_message(SftpClient& sftp) {
  try {
    remove_journal(sftp);
    return std::nullopt;
  } catch (const std::exception& e) {
    // Any failure is turned into a message, so ending a write never throws after the files were
    // written.
    return Message("controller.journal_not_removed", {{"error", e.what()}});
  }
}

std::string end_write_or_say(SftpClient& sftp) {
  if (auto said = end_write_or_message(sftp)) return said->text();
  return "";
}

std::optional<JournalChoice> journal_choice(std::string_view word) {
  // Only these two words map to a choice; anything else is nullopt, and Auto cannot be chosen by
  // word.
  if (word == "put-back") return JournalChoice::PutBack;
  if (word == "keep") return JournalChoice::Keep;
  return std::nullopt;
}

}  // namespace klimora::controller
