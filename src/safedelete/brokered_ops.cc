/*
 * Wraps each file operation around a Broker. Path arguments are made absolute first; an argument
 * that cannot be made absolute sends the operation straight to its native call. Opens ask for a
 * token for the path, call the native open directly, then announce a newly created file. mkdir,
 * rename, chmod and links go through host_operation: a broker error becomes errno and -1, broker
 * success returns 0, and otherwise the native call runs through call_native, as do their early
 * fallbacks.
 */
#include "safedelete/brokered_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "safedelete/paths.h"

namespace klimora::safedelete {
namespace {

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool lexists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// An error is checked before done, and errno is set only on that path.
int host_operation(Broker& broker, const std::string& operation, const std::string& primary,
                   const std::vector<BrokerField>& fields, const std::function<int()>& native) {
  const auto r = broker.request_host_operation(operation, primary, fields);
  if (r.error) {
    errno = r.error->code;
    return -1;
  }
  if (r.done) return 0;
  return broker.call_native(native);
}

int native_fallback(Broker& broker, const std::function<int()>& native) { return broker.call_native(native); }

}  // namespace

std::optional<std::string> broker_abs_path(const char* path, bool relative_to_handle) {
  if (path == nullptr || *path == '\0' || !is_valid_utf8(path)) return std::nullopt;
  // With a real handle only paths starting with '/' pass, since a relative path there is taken
  // from the handle's directory, not the working directory.
  if (relative_to_handle && path[0] != '/') return std::nullopt;
  return absolute_path(path);
}

std::string stream_open_operation(const char* mode) {
  if (mode == nullptr) return "read";
  // Any of w, a, x or + anywhere in the mode means write; a null mode reads.
  return std::strpbrk(mode, "wax+") != nullptr ? "write" : "read";
}

std::string flags_open_operation(int flags) {
  // O_RDONLY is 0 and cannot be tested as a bit, so reading is whatever sets none of these flags.
  int writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
#ifdef O_TMPFILE
  writing |= O_TMPFILE;
#endif
  return (flags & writing) != 0 ? "write" : "read";
}

FILE* brokered_fopen(Broker& broker, const char* path, const char* mode, const std::function<FILE*()>& native) {
  const std::string operation = stream_open_operation(mode);
  const auto absolute = broker_abs_path(path);
  // Taken before the open, so that a create can be told apart from opening an existing file.
  const bool existed = absolute && lexists(*absolute);
  if (absolute) {
    // Only a refusal stops here; no absolute path or no reply goes on to the native open.
    if (auto refused = broker.request_file_token(*absolute, operation)) {
      errno = refused->code;
      return nullptr;
    }
  }
  FILE* f = native();
  // The second lexists confirms the path exists after the open; the notice itself is skipped for
  // files that existed before.
  if (f != nullptr && operation == "write" && absolute && lexists(*absolute)) {
    broker.notify_file_write_completed(*absolute, existed);
  }
  return f;
}

int brokered_open(Broker& broker, const char* path, int flags, bool has_handle, const std::function<int()>& native) {
  const std::string operation = flags_open_operation(flags);
  const auto absolute = broker_abs_path(path, has_handle);
  const bool existed = absolute && lexists(*absolute);
  if (absolute) {
    if (auto refused = broker.request_file_token(*absolute, operation)) {
      errno = refused->code;
      return -1;
    }
  }
  const int fd = native();
  if (fd >= 0 && operation == "write" && absolute && lexists(*absolute)) {
    broker.notify_file_write_completed(*absolute, existed);
  }
  return fd;
}

int brokered_mkdir(Broker& broker, const char* path, mode_t mode, const std::function<int()>& native) {
  const auto absolute = broker_abs_path(path);
  if (!absolute) return native_fallback(broker, native);
  return host_operation(broker, "mkdir", *absolute,
                        {{"path", json_text_value(*absolute)}, {"mode", json_int_value(mode)}}, native);
}

int brokered_rename(Broker& broker, const char* from, const char* to, const std::function<int()>& native) {
  const auto a = broker_abs_path(from);
  const auto b = broker_abs_path(to);
  // Both paths must be absolute for the broker; the source is the primary path named in errors.
  if (!a || !b) return native_fallback(broker, native);
  return host_operation(broker, "rename", *a, {{"from", json_text_value(*a)}, {"to", json_text_value(*b)}}, native);
}

int brokered_chmod(Broker& broker, const char* path, mode_t mode, const std::function<int()>& native) {
  const auto absolute = broker_abs_path(path);
  if (!absolute) return native_fallback(broker, native);
  return host_operation(broker, "chmod", *absolute,
                        {{"path", json_text_value(*absolute)}, {"mode", json_int_value(mode)}}, native);
}

int brokered_link(Broker& broker, const char* from, const char* to, const std::function<int()>& native) {
  const auto a = broker_abs_path(from);
  const auto b = broker_abs_path(to);
  if (!a || !b) return native_fallback(broker, native);
  struct stat st{};
  // A hard link is brokered only for an existing source that is not itself a symbolic link; a
  // failed lstat or a link goes native.
  if (::lstat(a->c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return native_fallback(broker, native);
  return host_operation(broker, "link", *a,
                        {{"from", json_text_value(*a)}, {"to", json_text_value(*b)}, {"symbolic", json_bool_value(false)}},
                        native);
}

int brokered_symlink(Broker& broker, const char* target, const char* link_path, const std::function<int()>& native) {
  const auto b = broker_abs_path(link_path);
  // The target is sent as written, relative or not, because a symbolic link stores its target
  // text; only the link path is made absolute.
  if (target == nullptr || *target == '\0' || !is_valid_utf8(target) || !b) return native_fallback(broker, native);
  return host_operation(broker, "link", *b,
                        {{"from", json_text_value(target)}, {"to", json_text_value(*b)}, {"symbolic", json_bool_value(true)}},
                        native);
}

}  // namespace klimora::safedelete
