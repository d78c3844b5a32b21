#include "controller/file_ops.h"

#include <fstream>
#include <stdexcept>

#include "common/files.h"
#include "json/json.h"

namespace klimora::controller {

json::Value read_json(SftpClient& sftp, std::string_view path) {
  return json::parse_bytes(sftp.read_file(path), json::Utf8Errors::Drop);
}

std::string read_text(SftpClient& sftp, std::string_view path) {
  return json::decode_utf8(sftp.read_file(path), json::Utf8Errors::Replace);
}

void write_text(SftpClient& sftp, std::string_view path, std::string_view text) { sftp.write_file(path, text); }

std::optional<common::Message> damaged_file_message(std::string_view name, std::string_view bytes) {
  auto at = json::first_invalid_utf8(bytes);
  if (!at) return std::nullopt;
  return common::Message("controller.file_not_utf8", {{"file", name}, {"at", static_cast<int64_t>(*at)}});
}

std::optional<std::string> damaged_file_problem(std::string_view name, std::string_view bytes) {
  if (auto m = damaged_file_message(name, bytes)) return m->text();
  return std::nullopt;
}

bool remote_exists(SftpClient& sftp, std::string_view path) {
  try {
    sftp.lstat(path);
    return true;
  } catch (const SftpError& e) {
    if (e.status() == SftpStatus::NoSuchFile) return false;
    throw;
  }
}

std::string remote_basename(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void write_local_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + common::utf8_of(file));
}

std::string upload(SftpClient& sftp, std::string_view path, std::string_view bytes, UploadSteps* progress) {
  UploadSteps ignored;
  if (!progress) progress = &ignored;

  // A missing target ends here, before anything is written.
  SftpAttrs target = sftp.stat(path);
  std::string tmp = std::string(path) + TEMP_SUFFIX;

  // The temporary file takes the target's owner and group (tried; an account
  // without that right still replaces the file) and then its permission bits
  // (required). Owner first: changing the owner clears set-id bits.
  std::vector<SftpClient::AttrStep> steps;
  if (target.uid && target.gid) {
    SftpAttrs owner;
    owner.uid = target.uid;
    owner.gid = target.gid;
    steps.push_back({owner, false});
  }
  if (target.permissions) {
    SftpAttrs mode;
    mode.permissions = *target.permissions & MODE_MASK;
    steps.push_back({mode, true});
  }
  sftp.write_file(tmp, bytes, steps);

  try {
    progress->renaming = true;
    sftp.posix_rename(tmp, path);
    return std::string(path);
  } catch (const SftpError&) {
  }
  replace_by_plain_renames(sftp, path, tmp, progress);
  return std::string(path);
}

std::string free_aside_name(SftpClient& sftp, std::string_view path) {
  for (int i = 0; i < MAX_ASIDE_NAMES; ++i) {
    std::string name = aside_name(path, i);
    try {
      sftp.lstat(name);
    } catch (const SftpError& e) {
      if (e.status() == SftpStatus::NoSuchFile) return name;
      throw;
    }
  }
  throw SftpError(SftpStatus::Failure, "no free name to set " + std::string(path) + " aside");
}

std::string aside_name(std::string_view path, int i) {
  std::string name = std::string(path) + ASIDE_SUFFIX;
  if (i > 0) name += "." + std::to_string(i);
  return name;
}

void replace_by_plain_renames(SftpClient& sftp, std::string_view path, const std::string& tmp, UploadSteps* steps) {
  UploadSteps ignored;
  if (!steps) steps = &ignored;
  // A plain rename refuses an existing target, so the target steps aside
  // first; the path is never without a whole file for longer than the one
  // rename in between, and on a refusal the old file moves back.
  auto drop_tmp = [&]() {
    try {
      sftp.remove(tmp);
    } catch (const SftpError&) {
    }
  };
  std::string aside;
  try {
    aside = free_aside_name(sftp, path);
    steps->aside = aside;
    sftp.rename(path, aside);
  } catch (const SftpError&) {
    drop_tmp();  // the target is whole and untouched
    throw;
  }
  try {
    sftp.rename(tmp, path);
  } catch (const SftpError& refused) {
    try {
      sftp.rename(aside, path);
    } catch (const SftpError&) {
      // Both copies stay: the old bytes under the aside name, the new ones
      // under the temporary name. Removing either could lose the file.
      throw TargetMissing(refused.status(), std::string(refused.what()) + "; " + std::string(path) +
                                            " is missing, its old content is in " + aside + " and the new in " +
                                            tmp);
    }
    drop_tmp();
    throw;
  }
  try {
    sftp.remove(aside);
  } catch (const SftpError&) {
    // The target holds the new file; a copy of the old one stays beside it.
    steps->aside_left = true;
  }
}

}  // namespace klimora::controller
