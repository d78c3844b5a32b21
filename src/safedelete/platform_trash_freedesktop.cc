// The freedesktop trash as the platform back-end (every system but Windows and macOS).
#include <optional>

#include "safedelete/freedesktop_trash.h"
#include "safedelete/platform_trash.h"

namespace klimora::safedelete {
namespace {

// One trash description is shared by every call; it stays empty until setup or the first call that
// needs it.
std::optional<FreedesktopTrash>& state() {
  static std::optional<FreedesktopTrash> trash;
  return trash;
}

}  // namespace

// Loading reports no error here, so the layer's start-up goes on.
Outcome platform_trash_setup(const GetEnv& env) {
  state() = load_freedesktop_trash(env);
  return std::nullopt;
}

// A call made before setup loads the trash from the process environment rather than from the one
// given to setup.
bool platform_trash_contains(const std::string& comparable) {
  if (!state()) state() = load_freedesktop_trash(process_env());
  return freedesktop_trash_contains(*state(), comparable);
}

TrashPlace platform_trash_place(const std::string& comparable) {
  if (!state()) state() = load_freedesktop_trash(process_env());
  return freedesktop_trash_place(*state(), comparable);
}

void platform_trash_fork_prepare() { freedesktop_fork_prepare(); }
void platform_trash_fork_after() { freedesktop_fork_after(); }

Outcome platform_trash(const std::string& absolute, const ItemFacts& facts) {
  if (!state()) state() = load_freedesktop_trash(process_env());
  // The device is passed only when the caller's lstat supplied it; otherwise a null pointer is
  // passed.
  return freedesktop_platform_trash(*state(), absolute, facts.known ? &facts.device : nullptr);
}

}  // namespace klimora::safedelete
