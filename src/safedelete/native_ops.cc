/*
 * Resolves, once per process, the definitions that come after this library in symbol lookup, and
 * keeps a per-thread depth counter that NativeScope raises and lowers, so nested scopes stack.
 * native_remove_tree runs the C++ library's error-code tree removal inside such a scope.
 */
#include "safedelete/native_ops.h"

#include <dlfcn.h>

namespace klimora::safedelete {
namespace {

thread_local int native_depth = 0;

template <typename F>
void look_up(F& slot, const char* name) {
  // dlsym leaves the slot null when no later object defines the name, so each caller must check
  // the pointer it uses.
  slot = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

NativeOps resolve() {
  NativeOps ops;
  look_up(ops.unlink, "unlink");
  look_up(ops.remove, "remove");
  look_up(ops.unlinkat, "unlinkat");
  look_up(ops.rmdir, "rmdir");
  look_up(ops.fs_remove, "_ZNSt10filesystem6removeERKNS_7__cxx114pathE");
  look_up(ops.fs_remove_ec, "_ZNSt10filesystem6removeERKNS_7__cxx114pathERSt10error_code");
  look_up(ops.fs_remove_all, "_ZNSt10filesystem10remove_allERKNS_7__cxx114pathE");
  look_up(ops.fs_remove_all_ec, "_ZNSt10filesystem10remove_allERKNS_7__cxx114pathERSt10error_code");
  look_up(ops.open, "open");
  look_up(ops.openat, "openat");
  look_up(ops.fopen, "fopen");
  look_up(ops.mkdir, "mkdir");
  look_up(ops.rename, "rename");
  look_up(ops.chmod, "chmod");
  look_up(ops.link, "link");
  look_up(ops.symlink, "symlink");
  return ops;
}

}  // namespace

const NativeOps& native_ops() {
  // The static local is initialized by the first call from any thread and is then shared
  // read-only.
  static const NativeOps ops = resolve();
  return ops;
}

NativeScope::NativeScope() { ++native_depth; }
NativeScope::~NativeScope() { --native_depth; }
bool NativeScope::active() { return native_depth > 0; }

int native_remove_tree(const char* path) {
  NativeScope scope;
  const auto& ops = native_ops();
  if (ops.fs_remove_all_ec == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  std::error_code ec;
  ops.fs_remove_all_ec(std::filesystem::path(path), ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  return 0;
}

}  // namespace klimora::safedelete
