// The write journal: what a write to the processor is about to do, kept on
// the processor beside its data before the first file changes, so that the
// next connect, from any laptop and any of the programs, can finish a write
// whose documents are all new or put back one that stopped half-way, when
// the writer died before it could (a killed process, a closed window, a
// flat battery).
//
// Layout, in JOURNAL_DIR (a hidden folder beside the data):
//   old.bin       the old bytes of every file the write changes that held
//                 any, end to end
//   new.bin       the new bytes of every further file it writes (schedule
//                 files), end to end; the documents' new bytes are not
//                 needed: a write is only finished when they are all in place
//   journal.json  the record: each file, its SHA-256 before and after and
//                 where its bytes sit in the two blobs, the blobs' SHA-256,
//                 who wrote it and when. Written last, under a temporary
//                 name renamed into place: its arrival is the journal's
//                 commit, and it is the first thing removed when the
//                 journal goes.
// A folder without journal.json therefore never guarded a change: it was
// being written when its writer died (no file had been touched yet) or
// being removed (the write was already settled), and it is swept away.
//
// It never changes a file whose bytes are neither the old nor the new ones
// the journal names, never acts on a journal it cannot read whole and
// verify, and never touches a path other than the four documents, the
// schedule files and its own folder.
#pragma once

#include <cstdint>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/replace.h"
#include "controller/sftp_client.h"

namespace klimora::controller {

inline constexpr const char* JOURNAL_DIR = "/user/Data/.klimora-journal";
inline constexpr const char* JOURNAL_RECORD = "/user/Data/.klimora-journal/journal.json";
// The journal's layout; a newer one is refused, never guessed at.
inline constexpr int64_t JOURNAL_FORMAT = 1;

// Who writes, for the operator who later finds the journal.
struct JournalWriter {
  std::string program;  // "klimora", "klimora-native", ...
  std::string version;
  std::string laptop;   // the operator's computer
  std::string user;     // the login on the processor
  std::string time;     // local time of the write, as the operator reads it
};

// The writer of this program on this computer, now.
JournalWriter journal_writer(std::string_view program, std::string_view user);

// One file of the write as the journal keeps it.
struct JournalFile {
  std::string path;
  bool document = false;               // one of the four documents, else a schedule file
  std::optional<std::string> before;   // SHA-256 of the old bytes; none: the path was free
  std::optional<std::string> after;    // SHA-256 of the new bytes; none: the write removes it
  uint64_t old_at = 0, old_size = 0;   // the old bytes in old.bin
  uint64_t new_at = 0, new_size = 0;   // the new bytes in new.bin (schedule files only)
  std::optional<uint32_t> mode;        // the mode a written schedule file is given
};

struct Journal {
  JournalWriter writer;
  std::vector<JournalFile> files;  // the documents in writing order, then the schedule files
  std::string old_sha, new_sha;    // of old.bin and new.bin
};

// Writes the journal of a write: the documents `files`, then the further
// files as the transaction staged them. Raises when it cannot (a full or
// read-only data folder, an unsettled journal already there): then nothing
// may be written. Only the journal's folder has changed, and a folder
// without its record is swept away at the next connect.
void write_journal(SftpClient& sftp, const JournalWriter& writer, const std::vector<Replacement>& files,
                   const std::vector<TransactionFiles::Noted>& extras);

// Removes the journal: its record first, then the blobs and the folder.
// Raises when the record cannot be removed; the rest is best effort.
void remove_journal(SftpClient& sftp);

// What the operator decided about a journal whose files someone else
// changed since (the console's "put back" and "keep as it is").
enum class JournalChoice { Auto, PutBack, Keep };

enum class Settled {
  None,      // no journal was left behind
  Finished,  // every document was new: the rest was finished; not yet rebooted
  PutBack,   // the write stopped half-way (or before any file): all put back
  Kept,      // the operator chose to keep the files as they are
  Conflict,  // some file is neither old nor new: nothing touched, writing refused
  Refused,   // the journal is damaged, newer or for other files: nothing touched, writing refused
};

struct Settlement {
  Settled outcome = Settled::None;
  JournalWriter writer;                // who left the journal
  std::vector<std::string> put_back;   // files given their old bytes again (or removed, when created)
  std::vector<std::string> finished;   // schedule files written or removed to finish the write
  std::vector<std::string> others;     // files neither old nor new (Conflict)
  common::Message problem = common::Message::verbatim("");  // Refused: what was found and where
};

// At connect, before anything is read: finds a journal left behind and
// settles it, or sweeps away a folder without its record, and removes
// temporary copies the documents' replacement left. Raises LinkError or
// SftpError when the processor stops answering part-way; the journal then
// stays for the next connect.
Settlement settle_journal(SftpClient& sftp, JournalChoice choice = JournalChoice::Auto);

// Whether writing must wait for the operator (or the supplier).
inline bool blocks_writing(const Settlement& s) {
  return s.outcome == Settled::Conflict || s.outcome == Settled::Refused;
}

// The operator's account of a settlement (empty for None).
common::Message settlement_message(const Settlement& s);
std::string settlement_text(const Settlement& s);  // rendered in the current language

// The operator's message for a write refused because its journal could not
// be kept on the processor.
common::Message journal_refused_message(std::string_view cause);
std::string journal_refused_text(std::string_view cause);  // rendered in the current language

// The command lines' connect: settles a journal left behind and says how
// it was settled on `out`; when writing must wait for the operator and the
// run means to write (`writing`), ends it with ExitRequest saying how to
// decide. While another program of this computer (program folder `app_dir`)
// writes processor `host`, its journal is its own: nothing is settled, and a
// run that means to write ends.
void settle_for_command_line(SftpClient& sftp, std::ostream& out, bool writing, const std::string& app_dir,
                             std::string_view host, JournalChoice choice = JournalChoice::Auto);

// Whether another program of this computer writes processor `host` now
// (its writer lock is held): its message, else none. A journal is only settled
// when none does.
std::optional<common::Message> writer_elsewhere_message(const std::string& app_dir, std::string_view host);
std::optional<std::string> writer_elsewhere(const std::string& app_dir, std::string_view host);  // rendered

// Ends the journal of a write that went through (and was read back, where
// its writer reads back): "" when it went, else the operator's line saying
// that it stays and the next connect will check it.
std::optional<common::Message> end_write_or_message(SftpClient& sftp);
std::string end_write_or_say(SftpClient& sftp);  // rendered in the current language, "" when it went

// "put-back" / "keep" as the command lines take them; none for another word.
std::optional<JournalChoice> journal_choice(std::string_view word);

}  // namespace klimora::controller
