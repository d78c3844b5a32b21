// The Finder's trash as the platform back-end on macOS: Core Services
// moves the item to the trash by its file-system reference. The system
// libraries are loaded when the layer starts; the calls are looked up by
// name, so the layer needs no system headers beyond the C library's.
#ifdef __APPLE__

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "safedelete/platform_trash.h"

namespace klimora::safedelete {
namespace {

// The system's opaque 80-byte file-system reference.
struct FsRef {
  std::uint8_t hidden[80];
};

using OsStatus = std::int32_t;
using PathMakeRefWithOptions = OsStatus (*)(const std::uint8_t* path, std::uint32_t options, FsRef* ref, bool* is_dir);
using MoveObjectToTrashSync = OsStatus (*)(const FsRef* source, FsRef* target, std::uint32_t options);
using StatusComment = const char* (*)(OsStatus status);

constexpr std::uint32_t DO_NOT_FOLLOW_LINKS = 1;  // kFSPathMakeRefDoNotFollowLeafSymlink
constexpr const char* CORE_SERVICES = "/System/Library/Frameworks/CoreServices.framework/CoreServices";
constexpr const char* FOUNDATION = "/System/Library/Frameworks/Foundation.framework/Foundation";

struct CoreServices {
  PathMakeRefWithOptions make_ref = nullptr;
  MoveObjectToTrashSync move_to_trash = nullptr;
  StatusComment comment = nullptr;
};

CoreServices& calls() {
  static CoreServices c;
  return c;
}

Error status_error(OsStatus status) {
  const char* text = calls().comment != nullptr ? calls().comment(status) : nullptr;
  // The comment is UTF-8; a bad byte would only show as U+FFFD in our lines.
  return Error::system(EIO, text != nullptr ? std::string(text) : "OSStatus " + std::to_string(status));
}

}  // namespace

Outcome platform_trash_setup(const GetEnv&) {
  void* core = ::dlopen(CORE_SERVICES, RTLD_NOW | RTLD_GLOBAL);
  void* foundation = ::dlopen(FOUNDATION, RTLD_NOW | RTLD_GLOBAL);
  if (core == nullptr || foundation == nullptr) return Error::other("cannot load the system frameworks");
  calls().make_ref = reinterpret_cast<PathMakeRefWithOptions>(::dlsym(core, "FSPathMakeRefWithOptions"));
  calls().move_to_trash = reinterpret_cast<MoveObjectToTrashSync>(::dlsym(core, "FSMoveObjectToTrashSync"));
  void* comment = ::dlsym(foundation, "GetMacOSStatusCommentString");
  if (comment == nullptr) comment = ::dlsym(core, "GetMacOSStatusCommentString");
  calls().comment = reinterpret_cast<StatusComment>(comment);
  if (calls().make_ref == nullptr || calls().move_to_trash == nullptr) {
    return Error::other("the system frameworks lack the trash calls");
  }
  return std::nullopt;
}

Outcome platform_trash(const std::string& absolute, const ItemFacts&) {
  FsRef ref{};
  OsStatus status = calls().make_ref(reinterpret_cast<const std::uint8_t*>(absolute.c_str()), DO_NOT_FOLLOW_LINKS,
                                     &ref, nullptr);
  if (status != 0) return status_error(status);
  status = calls().move_to_trash(&ref, nullptr, 0);
  if (status != 0) return status_error(status);
  return std::nullopt;
}

// The Finder's trash of the home volume (~/.Trash) and of other volumes
// (/Volumes/x/.Trashes/uid).
bool platform_trash_contains(const std::string& comparable) {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    const std::string trash = std::string(home) + "/.Trash/";
    if (comparable.size() > trash.size() && comparable.compare(0, trash.size(), trash) == 0) return true;
  }
  return comparable.find("/.Trashes/") != std::string::npos;
}

// The system's own trash keeps its records itself; nothing here is held back.
TrashPlace platform_trash_place(const std::string& comparable) {
  return platform_trash_contains(comparable) ? TrashPlace::ENTRY : TrashPlace::OUTSIDE;
}
void platform_trash_fork_prepare() {}
void platform_trash_fork_after() {}

}  // namespace klimora::safedelete

#endif  // __APPLE__
