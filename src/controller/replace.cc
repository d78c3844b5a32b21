#include "controller/replace.h"

#include <optional>

#include "common/text.h"
#include "controller/file_ops.h"
#include "controller/link_error.h"

namespace klimora::controller {

namespace {

// The file's bytes, or nothing when it does not exist.
std::optional<std::string> read_if_present(SftpClient& sftp, const std::string& path) {
  try {
    return sftp.read_file(path);
  } catch (const SftpError& e) {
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

// Removes what a replacement of `f` may have left beside a target that is
// whole again: its temporary file and the aside copies holding the old or
// the new bytes. Other aside copies are not ours and stay.
void tidy(SftpClient& sftp, const Replacement& f, std::vector<std::string>& leftovers) {
  std::string tmp = f.path + TEMP_SUFFIX;
  if (read_if_present(sftp, tmp)) {
    remove_quietly(sftp, tmp);
    if (read_if_present(sftp, tmp)) leftovers.push_back(tmp);
  }
  for (int i = 0; i < MAX_ASIDE_NAMES; ++i) {
    std::string aside = aside_name(f.path, i);
    auto bytes = read_if_present(sftp, aside);
    if (!bytes) break;
    if (*bytes != f.original && *bytes != f.bytes) continue;
    remove_quietly(sftp, aside);
    if (read_if_present(sftp, aside)) leftovers.push_back(aside);
  }
}

// Brings one file back to its original bytes and says what it was: Untouched
// when it already held them, PutBack when it had to be restored. Raises
// SftpError when the processor refuses, LinkError when the link dies.
FileState restore_one(SftpClient& sftp, const Replacement& f, bool was_replaced,
                      std::vector<std::string>& leftovers) {
  std::optional<std::string> now = read_if_present(sftp, f.path);
  bool changed = false;
  if (now && *now == f.original) {
    changed = was_replaced;
  } else if (now) {
    upload(sftp, f.path, f.original);
    changed = true;
  } else {
    // The target is missing: a plain-rename replacement stopped half-way.
    // Its old bytes wait under an aside name; move them back, or write them
    // anew when no copy is left.
    std::optional<std::string> copy;
    for (int i = 0; i < MAX_ASIDE_NAMES && !copy; ++i) {
      auto bytes = read_if_present(sftp, aside_name(f.path, i));
      if (!bytes) break;
      if (*bytes == f.original) copy = aside_name(f.path, i);
    }
    if (copy) {
      sftp.rename(*copy, f.path);
    } else {
      std::string put = f.path + ".wbput";
      sftp.write_file(put, f.original);
      sftp.rename(put, f.path);
    }
    changed = true;
  }
  auto check = read_if_present(sftp, f.path);
  if (!check || *check != f.original) return FileState::NotPutBack;
  tidy(sftp, f, leftovers);
  return changed ? FileState::PutBack : FileState::Untouched;
}

}  // namespace

ReplaceReport replace_files(SftpClient& sftp, const std::vector<Replacement>& files, const FreshLink& fresh,
                            const std::function<void(SftpClient&)>& after) {
  ReplaceReport report;
  report.states.assign(files.size(), FileState::Untouched);
  bool failed_whole = true;
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      upload(sftp, files[i].path, files[i].bytes);
      report.states[i] = FileState::Replaced;
    } catch (const TargetMissing& e) {
      report.ok = false;
      report.failed = i;
      report.cause = e.what();
      failed_whole = false;
      break;
    } catch (const SftpError& e) {
      // Refused by the processor: the target is whole and untouched.
      report.ok = false;
      report.failed = i;
      report.cause = e.what();
      break;
    } catch (const std::exception& e) {
      // The link died or something unforeseen: the target's state is
      // whatever reading it back shows.
      report.ok = false;
      report.failed = i;
      report.cause = e.what();
      failed_whole = false;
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

  // Every file up to the one that failed may differ from what was read; the
  // failed one too, when its link died after its rename. Each is read back.
  const size_t touched = std::min(report.failed + 1, files.size());
  std::vector<std::optional<FileState>> settled(touched);
  auto put_back_over = [&](SftpClient& channel) {
    for (size_t i = 0; i < touched; ++i) {
      if (settled[i] && *settled[i] != FileState::NotPutBack) continue;
      try {
        settled[i] = restore_one(channel, files[i], i < report.failed, report.leftovers);
      } catch (const LinkError&) {
        return;  // this channel is gone; a fresh link takes over
      } catch (const std::exception&) {
        // Refused here; a fresh link may still do better.
      }
    }
  };
  auto all_settled = [&] {
    for (const auto& s : settled)
      if (!s || *s == FileState::NotPutBack) return false;
    return true;
  };
  put_back_over(sftp);
  if (!all_settled() && fresh) {
    try {
      fresh([&](SftpClient& channel) { put_back_over(channel); });
    } catch (const std::exception&) {
    }
  }
  for (size_t i = 0; i < touched; ++i) {
    if (settled[i])
      report.states[i] = *settled[i];
    else if (i < report.failed || !failed_whole)
      report.states[i] = FileState::NotPutBack;
    // else: a refused upload leaves its target whole and untouched.
  }
  return report;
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
