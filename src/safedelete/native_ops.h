// The native operations: the definitions that come after the layer in the
// process (the C library's, the C++ library's, or a further layer of the
// same kind preloaded below this one). Every step of the layer's own work
// (direct deletions, fallbacks, copies) goes through these, never through
// the layer's replacements.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace klimora::safedelete {

struct NativeOps {
  int (*unlink)(const char*) = nullptr;
  int (*remove)(const char*) = nullptr;
  int (*unlinkat)(int, const char*, int) = nullptr;
  int (*rmdir)(const char*) = nullptr;
  bool (*fs_remove)(const std::filesystem::path&) = nullptr;
  bool (*fs_remove_ec)(const std::filesystem::path&, std::error_code&) noexcept = nullptr;
  std::uintmax_t (*fs_remove_all)(const std::filesystem::path&) = nullptr;
  std::uintmax_t (*fs_remove_all_ec)(const std::filesystem::path&, std::error_code&) = nullptr;
  // Brokered on macOS only.
  int (*open)(const char*, int, ...) = nullptr;
  int (*openat)(int, const char*, int, ...) = nullptr;
  FILE* (*fopen)(const char*, const char*) = nullptr;
  int (*mkdir)(const char*, mode_t) = nullptr;
  int (*rename)(const char*, const char*) = nullptr;
  int (*chmod)(const char*, mode_t) = nullptr;
  int (*link)(const char*, const char*) = nullptr;
  int (*symlink)(const char*, const char*) = nullptr;
};

// Looked up once, on first use (which may come before the layer's start-up).
const NativeOps& native_ops();

// While one of these lives on a thread, the layer's replacements on that
// thread go straight to the native operations: the native work that the
// layer itself started (a tree removal that removes its entries one by one)
// is never turned into trash moves.
class NativeScope {
 public:
  NativeScope();
  ~NativeScope();
  NativeScope(const NativeScope&) = delete;
  NativeScope& operator=(const NativeScope&) = delete;
  static bool active();
};

// Removes a file, link or whole tree with the native operations; errno-style.
int native_remove_tree(const char* path);

}  // namespace klimora::safedelete
