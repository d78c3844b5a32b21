// The one replace transaction: every write of processor files goes through
// it. A later step first says which further files (the schedule files) it
// will write or remove, each read before; the transaction then keeps its
// journal on the processor (controller/journal.h), replaces the documents in
// order, each in place with `upload`, and carries out the further changes.
// When a step fails it puts back every file it touched from the bytes read
// before, removes every file it created, over a fresh link when the first
// one died, and says each file's true state.
//
// It never leaves a path without a whole file on purpose, never removes a
// temporary or set-aside copy while its target is missing, never changes a
// file it could not read first, and never reports a file as put back whose
// original bytes it did not see written whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/message.h"
#include "controller/sftp_client.h"
#include "controller/ssh_link.h"

namespace klimora::controller {

struct Replacement {
  std::string path;      // on the processor
  std::string bytes;     // the new content
  std::string original;  // the content as read before the write
};

enum class FileState {
  Replaced,    // holds the new bytes
  PutBack,     // was changed, now holds its original bytes again
  NotPutBack,  // was changed and could not be put back
  Untouched,   // never changed
};

// A file the step after the replacements wrote or removed.
struct ExtraFile {
  std::string path;
  bool created = false;  // did not exist before: putting it back removes it
  bool removed = false;  // the step removed it (else it wrote it)
  FileState state = FileState::Replaced;
};

struct ReplaceReport {
  std::vector<FileState> states;  // one per Replacement, in order
  std::vector<ExtraFile> extras;  // in the order the step changed them
  bool ok = true;
  // The journal could not be kept on the processor: nothing was written
  // (`cause` says why).
  bool journal_refused = false;
  // The journal is still on the processor: after a write that succeeded,
  // until the writer ends it (end_write) once it has read the files back;
  // after a failure that could not put everything back, for the next connect.
  bool journal_left = false;
  // When not ok: the index of the file whose write failed, or states.size()
  // when the step after the files failed; and the failure's own text.
  size_t failed = 0;
  std::string cause;
  common::Message cause_message = common::Message::verbatim("");  // the same, rendered where it is shown
  // A set-aside or temporary copy that could not be tidied away (the target
  // is whole); informative only.
  std::vector<std::string> leftovers;
};

// The step after the replacements writes and removes files only through
// this, so that each is read before it changes and can be put back. Inside
// the transaction the step runs before any file changes and only stages its
// changes (the journal must name them first); they are carried out after
// the documents. Outside it (`staged` false) each change happens at once.
class TransactionFiles {
 public:
  explicit TransactionFiles(SftpClient& sftp, bool staged = false) : sftp_(sftp), staged_(staged) {}
  // The file channel, for listings and directories; files are never
  // written, removed or given a mode through it directly.
  SftpClient& sftp() { return sftp_; }
  // Creates or truncates the file and writes the bytes whole, after noting
  // what the path held, then gives it `mode` (a refused mode change is
  // ignored). Raises when the path cannot be read first (other than being
  // absent) or the write fails.
  void write(const std::string& path, std::string_view bytes, std::optional<uint32_t> mode = std::nullopt);
  // Removes the file after noting its bytes; an absent file is left alone.
  // Returns whether it removed (or, staged, will remove) one.
  bool remove(const std::string& path);

  struct Noted {
    std::string path;
    std::optional<std::string> original;  // none: the path was free
    bool removed = false;
    std::string bytes;                    // what it is written with (not removed)
    std::optional<uint32_t> mode;
  };
  const std::vector<Noted>& noted() const { return noted_; }

  // Staged: carries out the noted changes in order. Raises as write and
  // remove do; begun() then counts the changes started, the failed one too.
  void carry_out();
  size_t begun() const { return begun_; }

 private:
  // What the path holds, or none when absent; a path already noted keeps its first note.
  bool note(const std::string& path, bool removing);
  void apply(const Noted& n);
  SftpClient& sftp_;
  bool staged_;
  std::vector<Noted> noted_;
  size_t begun_ = 0;
};

using AfterStep = std::function<void(TransactionFiles&)>;

// Runs `fn` on the file channel of a fresh link to the same processor, which
// it opens and closes around the call; raises when no link can be opened.
using FreshLink = std::function<void(const std::function<void(SftpClient&)>&)>;

struct JournalWriter;

// Stages `after`'s changes (for example the schedule files, without which
// the platform drops the new configuration), keeps the journal of the whole
// write on the processor when a `journal` writer is given, replaces the
// files in order and carries out the staged changes; a failure of any of
// them puts everything back. Without a journal (a second write of files a
// journal already covers, tests) nothing is kept on the processor.
// Returns the report; never raises for a failure of the processor or the link.
ReplaceReport replace_files(SftpClient& sftp, const std::vector<Replacement>& files, const FreshLink& fresh,
                            const AfterStep& after = {}, const JournalWriter* journal = nullptr);

// Ends a write that succeeded, once its writer has read the files back:
// removes its journal. Raises when the journal cannot be removed.
void end_write(SftpClient& sftp);

// A fresh link for the put-back from a function that opens one.
FreshLink fresh_link_from(std::function<Link()> open);

// The operator's account of a failed transaction's files, by their names:
// "已改回原样：…。没能改回（…）：…。没有动过：…。" (empty groups left out),
// then the schedule files' states, named when few and counted when many.
common::Message states_message(const ReplaceReport& report, const std::vector<std::string>& names);

// The schedule files' part of that account alone (empty when there are none).
common::Message schedules_message(const std::vector<ExtraFile>& extras);

// One line for a run that stops right after the transaction: whether the
// processor holds all the new files or all the old ones, and any temporary
// copy left behind; `names` as for states_message.
common::Message processor_state_message(const ReplaceReport& report, const std::vector<std::string>& names);

// The three, rendered in the current language.
std::string states_text(const ReplaceReport& report, const std::vector<std::string>& names);
std::string schedules_text(const std::vector<ExtraFile>& extras);
std::string processor_state_text(const ReplaceReport& report, const std::vector<std::string>& names);

// Whether the processor holds exactly what it held before the transaction:
// every file untouched or put back, every created file removed again (or
// never created).
bool all_as_before(const ReplaceReport& report);

}  // namespace klimora::controller
