// The replacements on macOS, where a library inserted with
// DYLD_INSERT_LIBRARIES replaces calls through dyld's interpose table
// rather than by defining the same symbols. The deletions use the same
// rules as on every platform; the opens and host operations go through the
// broker when the sandbox switches say so. Nothing here runs elsewhere.
#ifdef __APPLE__

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "safedelete/brokered_ops.h"
#include "safedelete/hooks.h"
#include "safedelete/layer.h"
#include "safedelete/native_ops.h"

namespace klimora::safedelete {
namespace {

// Returns the layer only while its brokered opens are switched on and the thread is not inside the
// layer's own native work (NativeScope), so opens the layer itself makes go straight to the system
// instead of back into the broker.
Layer* opens_layer() {
  Layer* layer = active_layer();
  return layer != nullptr && layer->brokered_opens_installed && !NativeScope::active() ? layer : nullptr;
}

// Same test as opens_layer, but gated by the host-operations switch; mkdir, rename, chmod, link
// and symlink consult it.
Layer* host_ops_layer() {
  Layer* layer = active_layer();
  return layer != nullptr && layer->brokered_host_ops_installed && !NativeScope::active() ? layer : nullptr;
}

// The mode is read from the variadic list only when O_CREAT is set, because callers pass no third
// argument otherwise. It is read as int because a variadic mode_t argument is promoted to int.
mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// The mode is taken before anything else, so the native fallback always gets the caller's mode, or
// 0 when no file is created.
int sd_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  const auto& native = native_ops();
  Layer* layer = opens_layer();
  if (layer == nullptr) return native.open(path, flags, mode);
  return brokered_open(layer->broker, path, flags, false, [&] { return native.open(path, flags, mode); });
}

// The fourth argument tells brokered_open whether a directory handle other than AT_FDCWD was
// given; the native lambda keeps the original handle for when the broker hands the call back.
int sd_openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  const auto& native = native_ops();
  Layer* layer = opens_layer();
  if (layer == nullptr) return native.openat(dirfd, path, flags, mode);
  return brokered_open(layer->broker, path, flags, dirfd != AT_FDCWD,
                       [&] { return native.openat(dirfd, path, flags, mode); });
}

// Unlike open, fopen has only a mode string, so no handle flag or variadic mode is involved.
FILE* sd_fopen(const char* path, const char* mode) {
  const auto& native = native_ops();
  Layer* layer = opens_layer();
  if (layer == nullptr) return native.fopen(path, mode);
  return brokered_fopen(layer->broker, path, mode, [&] { return native.fopen(path, mode); });
}

// Each host operation passes a lambda that captures its arguments by reference; the lambda is used
// only during the brokered call, while those arguments are still alive.
int sd_mkdir(const char* path, mode_t mode) {
  const auto& native = native_ops();
  Layer* layer = host_ops_layer();
  if (layer == nullptr) return native.mkdir(path, mode);
  return brokered_mkdir(layer->broker, path, mode, [&] { return native.mkdir(path, mode); });
}

int sd_rename(const char* from, const char* to) {
  const auto& native = native_ops();
  Layer* layer = host_ops_layer();
  if (layer == nullptr) return native.rename(from, to);
  return brokered_rename(layer->broker, from, to, [&] { return native.rename(from, to); });
}

int sd_chmod(const char* path, mode_t mode) {
  const auto& native = native_ops();
  Layer* layer = host_ops_layer();
  if (layer == nullptr) return native.chmod(path, mode);
  return brokered_chmod(layer->broker, path, mode, [&] { return native.chmod(path, mode); });
}

int sd_link(const char* from, const char* to) {
  const auto& native = native_ops();
  Layer* layer = host_ops_layer();
  if (layer == nullptr) return native.link(from, to);
  return brokered_link(layer->broker, from, to, [&] { return native.link(from, to); });
}

int sd_symlink(const char* target, const char* link_path) {
  const auto& native = native_ops();
  Layer* layer = host_ops_layer();
  if (layer == nullptr) return native.symlink(target, link_path);
  return brokered_symlink(layer->broker, target, link_path, [&] { return native.symlink(target, link_path); });
}

// The entry layout dyld reads from the __interpose section: the replacement first, then the
// original. Swapping the fields would swap the roles.
struct Interpose {
  const void* replacement;
  const void* original;
};

// Converts any function pointer to const void*, so entries with different signatures fit one
// table.
template <typename F>
const void* fn(F* f) {
  return reinterpret_cast<const void*>(f);
}

}  // namespace
}  // namespace klimora::safedelete

namespace ks = klimora::safedelete;

// dyld replaces every call of `original` outside this library by `replacement`.
__attribute__((used, section("__DATA,__interpose"))) static const ks::Interpose INTERPOSED[] = {
    {ks::fn(&ks::hook_unlink), ks::fn(&::unlink)},
    {ks::fn(&ks::hook_remove), ks::fn(&::remove)},
    {ks::fn(&ks::hook_rmdir), ks::fn(&::rmdir)},
    {ks::fn(&ks::hook_unlinkat), ks::fn(&::unlinkat)},
    {ks::fn(&ks::sd_open), ks::fn(&::open)},
    {ks::fn(&ks::sd_openat), ks::fn(&::openat)},
    {ks::fn(&ks::sd_fopen), ks::fn(&::fopen)},
    {ks::fn(&ks::sd_mkdir), ks::fn(&::mkdir)},
    {ks::fn(&ks::sd_rename), ks::fn(&::rename)},
    {ks::fn(&ks::sd_chmod), ks::fn(&::chmod)},
    {ks::fn(&ks::sd_link), ks::fn(&::link)},
    {ks::fn(&ks::sd_symlink), ks::fn(&::symlink)},
};

#endif  // __APPLE__
