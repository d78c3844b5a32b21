#include "controller/replace.h"

#include <algorithm>
#include <optional>

#include "common/fail.h"
#include "common/text.h"
#include "controller/file_ops.h"
#include "controller/journal.h"
#include "controller/link_error.h"

namespace klimora::controller {

namespace {

// Removes what a replacement left beside a target that is whole again; a
// copy that will not go is reported, never forced.
void tidy(SftpClient& sftp, const std::string& path, const UploadSteps& steps, std::vector<std::string>& leftovers) {
  std::vector<std::string> names = {path + TEMP_SUFFIX};
  if (!steps.aside.empty()) names.push_back(steps.aside);
  for (const auto& name : names) {
    try {
      sftp.remove(name);
    } catch (const SftpError& e) {
      if (e.status() != SftpStatus::NoSuchFile) leftovers.push_back(name);
    }
  }
}

struct Touched {
  bool replaced = false;  // its upload went through
  bool unsure = false;    // its upload stopped after a rename was sent, or with the target missing
  UploadSteps steps;
};

// Brings one file back to its original bytes. Raises SftpError when the
// processor refuses, LinkError when the link dies.
FileState restore_one(SftpClient& sftp, const Replacement& f, Touched& t, std::vector<std::string>& leftovers) {
  if (!t.replaced && !t.unsure) {
    // A refused upload, or one cut before any rename: the target never changed.
    tidy(sftp, f.path, t.steps, leftovers);
    return FileState::Untouched;
  }
  if (remote_exists(sftp, f.path)) {
    UploadSteps again;
    upload(sftp, f.path, f.original, &again);
    if (again.aside_left) leftovers.push_back(again.aside);
  } else if (!t.steps.aside.empty() && remote_exists(sftp, t.steps.aside)) {
    // Stopped half-way between plain renames: the old file waits aside.
    sftp.rename(t.steps.aside, f.path);
  } else {
    std::string put = f.path + ".wbput";
    sftp.write_file(put, f.original);
    sftp.rename(put, f.path);
  }
  tidy(sftp, f.path, t.steps, leftovers);
  return FileState::PutBack;
}

// Brings one file the later step changed back: its original bytes, or no
// file where there was none. Raises as restore_one does.
FileState restore_extra(SftpClient& sftp, const TransactionFiles::Noted& n, std::vector<std::string>& leftovers) {
  if (!n.original) {
    try {
      sftp.remove(n.path);
    } catch (const SftpError& e) {
      if (e.status() != SftpStatus::NoSuchFile) throw;
    }
    return FileState::PutBack;
  }
  if (remote_exists(sftp, n.path)) {
    UploadSteps again;
    upload(sftp, n.path, *n.original, &again);
    if (again.aside_left) leftovers.push_back(again.aside);
  } else {
    std::string put = n.path + ".wbput";
    sftp.write_file(put, *n.original);
    sftp.rename(put, n.path);
  }
  return FileState::PutBack;
}

}  // namespace

bool TransactionFiles::note(const std::string& path, bool removing) {
  for (auto& n : noted_) {
    if (n.path != path) continue;
    n.removed = removing;
    return true;
  }
  Noted n{path, std::nullopt, removing, {}, std::nullopt};
  try {
    n.original = sftp_.read_file(path);
  } catch (const SftpError& e) {
    if (e.status() != SftpStatus::NoSuchFile) throw;
  }
  const bool present = n.original.has_value();
  noted_.push_back(std::move(n));
  return present;
}

void TransactionFiles::apply(const Noted& n) {
  if (n.removed) {
    sftp_.remove(n.path);
    return;
  }
  sftp_.write_file(n.path, n.bytes);
  if (!n.mode) return;
  try {
    SftpAttrs a;
    a.permissions = *n.mode;
    sftp_.setstat(n.path, a);
  } catch (const SftpError&) {
  }
}

void TransactionFiles::write(const std::string& path, std::string_view bytes, std::optional<uint32_t> mode) {
  note(path, false);
  for (auto& n : noted_) {
    if (n.path != path) continue;
    n.bytes.assign(bytes);
    n.mode = mode;
    if (!staged_) apply(n);
    return;
  }
}

bool TransactionFiles::remove(const std::string& path) {
  if (!note(path, true)) {
    noted_.pop_back();  // nothing there: nothing to put back
    return false;
  }
  if (!staged_) sftp_.remove(path);
  return true;
}

void TransactionFiles::carry_out() {
  for (begun_ = 0; begun_ < noted_.size();) {
    const Noted& n = noted_[begun_++];
    if (n.removed && !n.original) continue;  // written, then removed again, by the step: the path stays free
    apply(n);
  }
}

namespace {

// Removes the journal over the first channel that holds.
bool close_journal(SftpClient& sftp, const FreshLink& fresh) {
  try {
    remove_journal(sftp);
    return true;
  } catch (const LinkError&) {
  } catch (const std::exception&) {
    return false;
  }
  if (!fresh) return false;
  try {
    fresh([](SftpClient& channel) { remove_journal(channel); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

namespace {

// A failure's own message: the operator's where it carries one.
common::Message message_of(const std::exception& e) {
  if (auto* f = dynamic_cast<const common::Fail*>(&e)) return f->message();
  if (auto* l = dynamic_cast<const LinkError*>(&e)) return l->message();
  return common::Message::verbatim(e.what());
}

}  // namespace

ReplaceReport replace_files(SftpClient& sftp, const std::vector<Replacement>& files, const FreshLink& fresh,
                            const AfterStep& after, const JournalWriter* journal) {
  ReplaceReport report;
  report.states.assign(files.size(), FileState::Untouched);
  std::vector<Touched> touched(files.size());

  // The further changes are known, their files read, before anything changes.
  TransactionFiles extra(sftp, true);
  if (after) {
    try {
      after(extra);
    } catch (const std::exception& e) {
      report.ok = false;
      report.failed = files.size();
      report.cause = e.what();
      report.cause_message = message_of(e);
      return report;
    }
  }
  if (journal) {
    try {
      write_journal(sftp, *journal, files, extra.noted());
    } catch (const std::exception& e) {
      report.ok = false;
      report.journal_refused = true;
      report.cause = e.what();
      report.cause_message = message_of(e);
      return report;
    }
  }

  for (size_t i = 0; i < files.size(); ++i) {
    try {
      upload(sftp, files[i].path, files[i].bytes, &touched[i].steps);
      touched[i].replaced = true;
      report.states[i] = FileState::Replaced;
      if (touched[i].steps.aside_left) report.leftovers.push_back(touched[i].steps.aside);
    } catch (const std::exception& e) {
      report.ok = false;
      report.failed = i;
      report.cause = e.what();
      report.cause_message = message_of(e);
      // A refusal leaves the target whole and untouched; a dropped link or a
      // target left missing leaves it to be found out.
      bool refused = dynamic_cast<const SftpError*>(&e) && !dynamic_cast<const TargetMissing*>(&e);
      touched[i].unsure = !refused && touched[i].steps.renaming;
      if (dynamic_cast<const TargetMissing*>(&e)) touched[i].unsure = true;
      break;
    }
  }
  if (report.ok) {
    try {
      extra.carry_out();
    } catch (const std::exception& e) {
      report.ok = false;
      report.failed = files.size();
      report.cause = e.what();
      report.cause_message = message_of(e);
    }
  }
  const auto& noted = extra.noted();
  const size_t begun = report.ok ? noted.size() : extra.begun();
  for (size_t i = 0; i < noted.size(); ++i) {
    const auto& n = noted[i];
    report.extras.push_back({n.path, !n.original, n.removed, i < begun ? FileState::Replaced : FileState::Untouched});
  }
  report.journal_left = journal != nullptr;
  if (report.ok) return report;

  // Every file up to the one that failed is put back (or left as it was,
  // when it never changed), over this link while it holds, then over a
  // fresh one.
  const size_t count = std::min(report.failed + 1, files.size());
  std::vector<std::optional<FileState>> settled(count);
  std::vector<std::optional<FileState>> extra_settled(begun);
  auto put_back_over = [&](SftpClient& channel) {
    for (size_t i = 0; i < count; ++i) {
      if (settled[i]) continue;
      try {
        settled[i] = restore_one(channel, files[i], touched[i], report.leftovers);
      } catch (const LinkError&) {
        return;  // this channel is gone; a fresh link takes over
      } catch (const std::exception&) {
        // Refused here; a fresh link may still do better.
      }
    }
    for (size_t i = 0; i < begun; ++i) {
      if (extra_settled[i]) continue;
      try {
        extra_settled[i] = restore_extra(channel, noted[i], report.leftovers);
      } catch (const LinkError&) {
        return;
      } catch (const std::exception&) {
      }
    }
  };
  auto all_settled = [&] {
    for (const auto& s : settled)
      if (!s) return false;
    for (const auto& s : extra_settled)
      if (!s) return false;
    return true;
  };
  put_back_over(sftp);
  if (!all_settled() && fresh) {
    try {
      fresh([&](SftpClient& channel) { put_back_over(channel); });
    } catch (const std::exception&) {
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (settled[i])
      report.states[i] = *settled[i];
    else if (touched[i].replaced || touched[i].unsure)
      report.states[i] = FileState::NotPutBack;
    else
      report.states[i] = FileState::Untouched;  // never changed, only its leftovers stay
  }
  for (size_t i = 0; i < begun; ++i) report.extras[i].state = extra_settled[i] ? *extra_settled[i] : FileState::NotPutBack;
  // All old again: the journal has nothing left to guard. Otherwise it stays
  // for the next connect, which puts back what this one could not.
  if (journal && all_as_before(report)) report.journal_left = !close_journal(sftp, fresh);
  return report;
}

void end_write(SftpClient& sftp) { remove_journal(sftp); }

FreshLink fresh_link_from(std::function<Link()> open) {
  return [open = std::move(open)](const std::function<void(SftpClient&)>& fn) {
    Link link = open();
    fn(link.sftp());
  };
}

namespace {

// At most this many schedule files are named in a group; more are counted.
constexpr size_t NAMED_SCHEDULES = 3;

using common::Message;

// Adds one group of files to the account; nothing when it has none.
void add_group(std::vector<Message>& parts, const char* id, const std::vector<std::string>& names, bool counted) {
  if (names.empty()) return;
  if (!parts.empty()) parts.emplace_back("common.sentence_gap");
  if (counted)
    parts.emplace_back(id, std::initializer_list<common::Arg>{{"files", common::named_or_counted_message(names, NAMED_SCHEDULES)}});
  else
    parts.emplace_back(id, std::initializer_list<common::Arg>{{"files", names}});
}

}  // namespace

Message schedules_message(const std::vector<ExtraFile>& extras) {
  std::vector<std::string> written, restored, removed, not_restored, not_removed;
  for (const auto& e : extras) {
    const std::string name = remote_basename(e.path);
    switch (e.state) {
      case FileState::Replaced: written.push_back(name); break;
      case FileState::PutBack: (e.created ? removed : restored).push_back(name); break;
      case FileState::NotPutBack: (e.created ? not_removed : not_restored).push_back(name); break;
      case FileState::Untouched: break;
    }
  }
  std::vector<Message> parts;
  add_group(parts, "controller.schedules_written", written, true);
  add_group(parts, "controller.schedules_put_back", restored, true);
  add_group(parts, "controller.schedules_removed", removed, true);
  add_group(parts, "controller.schedules_not_put_back", not_restored, true);
  add_group(parts, "controller.schedules_not_removed", not_removed, true);
  return Message::sequence(std::move(parts));
}

Message states_message(const ReplaceReport& report, const std::vector<std::string>& names) {
  std::vector<std::string> put_back, not_put_back, untouched, replaced;
  for (size_t i = 0; i < report.states.size() && i < names.size(); ++i) {
    switch (report.states[i]) {
      case FileState::PutBack: put_back.push_back(names[i]); break;
      case FileState::NotPutBack: not_put_back.push_back(names[i]); break;
      case FileState::Untouched: untouched.push_back(names[i]); break;
      case FileState::Replaced: replaced.push_back(names[i]); break;
    }
  }
  std::vector<Message> parts;
  add_group(parts, "controller.files_written", replaced, false);
  add_group(parts, "controller.files_put_back", put_back, false);
  add_group(parts, "controller.files_not_put_back", not_put_back, false);
  add_group(parts, "controller.files_untouched", untouched, false);
  if (Message schedules = schedules_message(report.extras); !schedules.empty()) {
    if (!parts.empty()) parts.emplace_back("common.sentence_gap");
    parts.push_back(std::move(schedules));
  }
  return Message::sequence(std::move(parts));
}

Message processor_state_message(const ReplaceReport& report, const std::vector<std::string>& names) {
  Message state = report.ok                ? Message("controller.processor_all_new")
                  : all_as_before(report) ? Message("controller.processor_as_before")
                                          : Message("controller.processor_mixed", {{"states", states_message(report, names)}});
  if (report.leftovers.empty()) return Message("controller.no_copies_left", {{"state", std::move(state)}});
  std::vector<std::string> left;
  for (const auto& l : report.leftovers) left.push_back(remote_basename(l));
  return Message("controller.copies_left", {{"state", std::move(state)}, {"files", std::move(left)}});
}

std::string schedules_text(const std::vector<ExtraFile>& extras) { return schedules_message(extras).text(); }

std::string states_text(const ReplaceReport& report, const std::vector<std::string>& names) {
  return states_message(report, names).text();
}

std::string processor_state_text(const ReplaceReport& report, const std::vector<std::string>& names) {
  return processor_state_message(report, names).text();
}

bool all_as_before(const ReplaceReport& report) {
  for (FileState s : report.states)
    if (s != FileState::PutBack && s != FileState::Untouched) return false;
  for (const auto& e : report.extras)
    if (e.state != FileState::PutBack && e.state != FileState::Untouched) return false;
  return true;
}

}  // namespace klimora::controller
