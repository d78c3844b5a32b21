#include "controller/file_ops.h"

#include <fstream>
#include <stdexcept>

#include "json/json.h"

namespace klimora::controller {

json::Value read_json(SftpClient& sftp, std::string_view path) {
  return json::parse_bytes(sftp.read_file(path), json::Utf8Errors::Drop);
}

std::string read_text(SftpClient& sftp, std::string_view path) {
  return json::decode_utf8(sftp.read_file(path), json::Utf8Errors::Replace);
}

void write_text(SftpClient& sftp, std::string_view path, std::string_view text) { sftp.write_file(path, text); }

std::string remote_basename(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void write_local_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string upload(SftpClient& sftp, std::string_view path, std::string_view bytes,
                   const std::optional<std::filesystem::path>& dry_dir) {
  if (dry_dir) {
    std::string name = remote_basename(path);
    if (name.empty() || name == "." || name == "..") {
      throw std::runtime_error("no file name in " + std::string(path));
    }
    std::filesystem::path local = *dry_dir / name;
    write_local_file(local, bytes);
    return local.string();
  }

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
    sftp.posix_rename(tmp, path);
  } catch (const SftpError&) {
    sftp.remove(path);
    sftp.rename(tmp, path);
  }
  return std::string(path);
}

}  // namespace klimora::controller
