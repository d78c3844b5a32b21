// The replaced deletions. On Linux (ELF) the library is preloaded, so its
// definitions of these symbols come before the C and C++ libraries' own; on
// macOS the same replacements are interposed (hooks_macos.cc). Each one goes
// straight to the native definition while the layer is inactive or while the
// layer's own native work runs on the thread.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <new>
#include <system_error>

#include "safedelete/hooks.h"
#include "safedelete/layer.h"
#include "safedelete/native_ops.h"
#include "safedelete/paths.h"
#include "safedelete/signal_guard.h"

namespace ks = klimora::safedelete;

namespace {

// The layer when its safe replacements or its diagnostic apply to this call.
// Inside one of the program's signal handlers nothing of the layer runs: it
// allocates and takes locks, which a handler that interrupted malloc or the
// layer itself must never do, so the call goes to the system as it is. The
// same holds for a deletion that arrives while the thread is inside the
// layer already: only a handler the layer never saw installed can bring one.
ks::Layer* deciding_layer() {
  if (ks::in_signal_handler() || ks::NativeScope::active() || ks::LayerEntry::active()) return nullptr;
  ks::Layer* layer = ks::active_layer();
  if (layer == nullptr || (!layer->safe_delete_installed && !layer->diagnostic_installed)) return nullptr;
  return layer;
}

int to_errno(const ks::Outcome& outcome) {
  if (!outcome) return 0;
  errno = outcome->code;
  return -1;
}

template <typename F>
int guarded(F&& body) {
  const ks::LayerEntry entry;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EIO;
  }
  return -1;
}

bool is_directory_no_follow(const char* path) {
  struct stat st{};
  return path != nullptr && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace klimora::safedelete {

int hook_unlink(const char* path) {
  const auto& native = native_ops();
  Layer* layer = deciding_layer();
  if (layer == nullptr) return native.unlink(path);
  return guarded([&] {
    const ks::NativeDelete call = [&] { return ks::native_call([&] { return native.unlink(path); }, path); };
    if (!layer->safe_delete_installed) return to_errno(layer->safe_delete.native_with_diagnostic(path, AT_FDCWD, call));
    return to_errno(layer->safe_delete.remove_file(path, nullptr, call));
  });
}

int hook_remove(const char* path) {
  const auto& native = ks::native_ops();
  ks::Layer* layer = deciding_layer();
  if (layer == nullptr) return native.remove(path);
  return guarded([&] {
    const ks::NativeDelete call = [&] { return ks::native_call([&] { return native.remove(path); }, path); };
    if (!layer->safe_delete_installed) return to_errno(layer->safe_delete.native_with_diagnostic(path, AT_FDCWD, call));
    if (is_directory_no_follow(path)) return to_errno(layer->safe_delete.remove_dir(path, nullptr, call));
    return to_errno(layer->safe_delete.remove_file(path, nullptr, call));
  });
}

int hook_rmdir(const char* path) {
  const auto& native = ks::native_ops();
  ks::Layer* layer = deciding_layer();
  if (layer == nullptr) return native.rmdir(path);
  return guarded([&] {
    const ks::NativeDelete call = [&] { return ks::native_call([&] { return native.rmdir(path); }, path); };
    if (!layer->safe_delete_installed) return to_errno(layer->safe_delete.native_with_diagnostic(path, AT_FDCWD, call));
    return to_errno(layer->safe_delete.remove_dir(path, nullptr, call));
  });
}

int hook_unlinkat(int dirfd, const char* path, int flags) {
  const auto& native = native_ops();
  Layer* layer = deciding_layer();
  if (layer == nullptr) return native.unlinkat(dirfd, path, flags);
  return guarded([&] {
    const ks::NativeDelete call = [&] {
      return ks::native_call([&] { return native.unlinkat(dirfd, path, flags); }, path);
    };
    if (!layer->safe_delete_installed) return to_errno(layer->safe_delete.native_with_diagnostic(path, dirfd, call));
    // A name under a directory handle (how rm -r, find -delete, Python's
    // shutil.rmtree and the C++ library's remove_all walk a tree) is taken
    // below the handle's folder, and the rules apply to that full path.
    std::optional<std::string> folder;
    if (dirfd != AT_FDCWD && (path == nullptr || path[0] != '/')) {
      folder = ks::directory_of_handle(dirfd);
      if (!folder) return to_errno(layer->safe_delete.refuse_unknown_handle(dirfd, path, call));
    }
    const std::string* base = folder ? &*folder : nullptr;
    if ((flags & AT_REMOVEDIR) != 0) return to_errno(layer->safe_delete.remove_dir(path, base, call));
    return to_errno(layer->safe_delete.remove_file(path, base, call));
  });
}

}  // namespace klimora::safedelete

#if !defined(__APPLE__)
extern "C" {
int unlink(const char* path) { return ks::hook_unlink(path); }
int remove(const char* path) { return ks::hook_remove(path); }
int rmdir(const char* path) { return ks::hook_rmdir(path); }
int unlinkat(int dirfd, const char* path, int flags) { return ks::hook_unlinkat(dirfd, path, flags); }
}  // extern "C"
#endif

#if defined(__GLIBCXX__)
// The C++ library's path-object removals. Their native forms are the C++
// library's own definitions, looked up under the same names.
namespace std::filesystem {

bool remove(const path& p, error_code& ec) noexcept {
  const auto& native = ks::native_ops();
  ks::Layer* layer = deciding_layer();
  if (layer == nullptr) return native.fs_remove_ec(p, ec);
  const ks::LayerEntry entry;
  ec.clear();
  bool removed = false;
  try {
    const ks::NativeDelete call = [&]() -> ks::Outcome {
      ks::NativeScope scope;
      error_code native_ec;
      removed = native.fs_remove_ec(p, native_ec);
      if (native_ec) return ks::errno_error(native_ec.value(), p.string());
      return std::nullopt;
    };
    // With only the diagnostic on, a directory's removal gains the denial
    // line and a file's stays untouched.
    ks::Outcome outcome = layer->safe_delete_installed ? layer->safe_delete.remove_path_object(p.c_str(), call, &removed)
                          : is_directory_no_follow(p.c_str())
                              ? layer->safe_delete.native_with_diagnostic(p.c_str(), AT_FDCWD, call)
                              : call();
    if (outcome) {
      ec.assign(outcome->code, std::generic_category());
      return false;
    }
  } catch (...) {
    ec.assign(ENOMEM, std::generic_category());
    return false;
  }
  return removed;
}

bool remove(const path& p) {
  if (deciding_layer() == nullptr) return ks::native_ops().fs_remove(p);
  error_code ec;
  const bool removed = remove(p, ec);
  if (ec) throw filesystem_error("cannot remove", p, ec);
  return removed;
}

uintmax_t remove_all(const path& p, error_code& ec) {
  const auto& native = ks::native_ops();
  ks::Layer* layer = deciding_layer();
  if (layer == nullptr || !layer->safe_delete_installed) return native.fs_remove_all_ec(p, ec);
  const ks::LayerEntry entry;
  ec.clear();
  uintmax_t count = 0;
  const ks::NativeDelete call = [&]() -> ks::Outcome {
    ks::NativeScope scope;
    error_code native_ec;
    count = native.fs_remove_all_ec(p, native_ec);
    if (native_ec) return ks::errno_error(native_ec.value(), p.string());
    return std::nullopt;
  };
  uintmax_t trashed = 0;
  if (ks::Outcome outcome = layer->safe_delete.remove_tree(p.c_str(), call, &trashed)) {
    ec.assign(outcome->code, std::generic_category());
    return static_cast<uintmax_t>(-1);
  }
  return trashed != 0 ? trashed : count;
}

uintmax_t remove_all(const path& p) {
  if (deciding_layer() == nullptr || !ks::active_layer()->safe_delete_installed) {
    return ks::native_ops().fs_remove_all(p);
  }
  error_code ec;
  const uintmax_t count = remove_all(p, ec);
  if (ec) throw filesystem_error("cannot remove all", p, ec);
  return count;
}

}  // namespace std::filesystem
#endif  // __GLIBCXX__
