// The brokered forms of the file operations that a sandboxed macOS process
// makes: opens ask for an access token first, directory creation, rename,
// permission change and links ask the broker to do them on the host. Each
// falls back to the native operation when the broker is silent or leaves it
// to the sandbox; a refusal fails the operation before anything is touched.
// Errno-style results, like the operations they replace.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "safedelete/broker_client.h"

namespace klimora::safedelete {

// The absolute form of a path argument, lexically; none for an empty path,
// a path that is not UTF-8, or a relative path under a directory handle.
std::optional<std::string> broker_abs_path(const char* path, bool relative_to_handle = false);

// "write" when the stream mode writes (w, a, x or +), else "read".
std::string stream_open_operation(const char* mode);
// "write" when the open flags write, create, truncate or append.
std::string flags_open_operation(int flags);

FILE* brokered_fopen(Broker& broker, const char* path, const char* mode, const std::function<FILE*()>& native);
// `has_handle`: the caller passed a real directory handle.
int brokered_open(Broker& broker, const char* path, int flags, bool has_handle, const std::function<int()>& native);
int brokered_mkdir(Broker& broker, const char* path, mode_t mode, const std::function<int()>& native);
int brokered_rename(Broker& broker, const char* from, const char* to, const std::function<int()>& native);
int brokered_chmod(Broker& broker, const char* path, mode_t mode, const std::function<int()>& native);
int brokered_link(Broker& broker, const char* from, const char* to, const std::function<int()>& native);
int brokered_symlink(Broker& broker, const char* target, const char* link_path, const std::function<int()>& native);

}  // namespace klimora::safedelete
