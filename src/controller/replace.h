// The one replace transaction: every write of processor files goes through
// it. It replaces a set of files in order, each in place with `upload`; when a
// step fails it puts back every file it touched from the bytes read at the
// start, over a fresh link when the first one died, and says each file's true
// state.
//
// It never leaves a path without a whole file on purpose, never removes a
// temporary or set-aside copy while its target is missing, and never reports
// a file as put back whose original bytes it did not see written whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

struct ReplaceReport {
  std::vector<FileState> states;  // one per Replacement, in order
  bool ok = true;
  // When not ok: the index of the file whose write failed, or states.size()
  // when the step after the files failed; and the failure's own text.
  size_t failed = 0;
  std::string cause;
  // A set-aside or temporary copy that could not be tidied away (the target
  // is whole); informative only.
  std::vector<std::string> leftovers;
};

// Runs `fn` on the file channel of a fresh link to the same processor, which
// it opens and closes around the call; raises when no link can be opened.
using FreshLink = std::function<void(const std::function<void(SftpClient&)>&)>;

// Replaces the files in order; then runs `after` (for example the schedule
// files, without which the platform drops the new configuration), whose
// failure puts the files back as well. Returns the report; never raises for
// a failure of the processor or the link.
ReplaceReport replace_files(SftpClient& sftp, const std::vector<Replacement>& files, const FreshLink& fresh,
                            const std::function<void(SftpClient&)>& after = {});

// A fresh link for the put-back from a function that opens one.
FreshLink fresh_link_from(std::function<Link()> open);

// The operator's account of a failed transaction's files, by their names:
// "已改回原样：…。没能改回（…）：…。没有动过：…。" (empty groups left out).
std::string states_text(const ReplaceReport& report, const std::vector<std::string>& names);

}  // namespace klimora::controller
