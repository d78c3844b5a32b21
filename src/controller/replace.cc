#include "controller/replace.h"

#include <optional>

#include "common/text.h"
#include "controller/file_ops.h"
#include "controller/link_error.h"

namespace klimora::controller {

namespace {

bool exists(SftpClient& sftp, const std::string& path) {
  try {
    sftp.lstat(path);
    return true;
  } catch (const SftpError& e) {
    if (e.status() == SftpStatus::NoSuchFile) return false;
    throw;
  }
}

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
  if (exists(sftp, f.path)) {
    UploadSteps again;
    upload(sftp, f.path, f.original, std::nullopt, &again);
    if (again.aside_left) leftovers.push_back(again.aside);
  } else if (!t.steps.aside.empty() && exists(sftp, t.steps.aside)) {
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

}  // namespace

ReplaceReport replace_files(SftpClient& sftp, const std::vector<Replacement>& files, const FreshLink& fresh,
                            const std::function<void(SftpClient&)>& after) {
  ReplaceReport report;
  report.states.assign(files.size(), FileState::Untouched);
  std::vector<Touched> touched(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      upload(sftp, files[i].path, files[i].bytes, std::nullopt, &touched[i].steps);
      touched[i].replaced = true;
      report.states[i] = FileState::Replaced;
      if (touched[i].steps.aside_left) report.leftovers.push_back(touched[i].steps.aside);
    } catch (const std::exception& e) {
      report.ok = false;
      report.failed = i;
      report.cause = e.what();
      // A refusal leaves the target whole and untouched; a dropped link or a
      // target left missing leaves it to be found out.
      bool refused = dynamic_cast<const SftpError*>(&e) && !dynamic_cast<const TargetMissing*>(&e);
      touched[i].unsure = !refused && touched[i].steps.renaming;
      if (dynamic_cast<const TargetMissing*>(&e)) touched[i].unsure = true;
      break;
    }
  }
  if (report.ok && after) {
    try {
      after(sftp);
    } catch (const std::exception& e) {
      report.ok = false;
      report.failed = files.size();
      report.cause = e.what();
    }
  }
  if (report.ok) return report;

  // Every file up to the one that failed is put back (or left as it was,
  // when it never changed), over this link while it holds, then over a
  // fresh one.
  const size_t count = std::min(report.failed + 1, files.size());
  std::vector<std::optional<FileState>> settled(count);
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
  };
  auto all_settled = [&] {
    for (const auto& s : settled)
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
  return report;
}

FreshLink fresh_link_from(std::function<Link()> open) {
  return [open = std::move(open)](const std::function<void(SftpClient&)>& fn) {
    Link link = open();
    fn(link.sftp());
  };
}

std::string states_text(const ReplaceReport& report, const std::vector<std::string>& names) {
  std::vector<std::string> put_back, not_put_back, untouched, replaced;
  for (size_t i = 0; i < report.states.size() && i < names.size(); ++i) {
    switch (report.states[i]) {
      case FileState::PutBack: put_back.push_back(names[i]); break;
      case FileState::NotPutBack: not_put_back.push_back(names[i]); break;
      case FileState::Untouched: untouched.push_back(names[i]); break;
      case FileState::Replaced: replaced.push_back(names[i]); break;
    }
  }
  std::string text;
  if (!replaced.empty()) text += "已写入新内容：" + common::join(replaced, "、") + "。";
  if (!put_back.empty()) text += "已改回原样：" + common::join(put_back, "、") + "。";
  if (!not_put_back.empty())
    text += "没能改回（请重新连接后再写一次，或联系供应商）：" + common::join(not_put_back, "、") + "。";
  if (!untouched.empty()) text += "没有动过：" + common::join(untouched, "、") + "。";
  return text;
}

}  // namespace klimora::controller
