// The built-in trash back-end of the platform the layer was built for: the
// freedesktop trash on Linux and other Unix systems, the shell's recycle
// bin on Windows, the Finder's trash on macOS. Used when the outside trash
// utility cannot be. It moves or fails; it never deletes.
#pragma once

#include <string>

#include "safedelete/error.h"
#include "safedelete/settings.h"

namespace klimora::safedelete {

// Fixes what the back-end needs (user, data home; the system libraries on
// macOS) when the layer is loaded. An error ends the layer's start-up.
Outcome platform_trash_setup(const GetEnv& env);

// What the caller already learnt about the item (its device, from lstat),
// so that the back-end need not ask the system again.
struct ItemFacts {
  bool known = false;
  unsigned long long device = 0;
};

// Moves `absolute` to the trash, or fails with the platform's own reason.
Outcome platform_trash(const std::string& absolute, const ItemFacts& facts = {});

// Whether the comparable path lies inside one of the trash folders that
// this back-end fills: deleting there is emptying the trash, a real deletion.
bool platform_trash_contains(const std::string& comparable);

// Where a comparable path lies in the trash folders that this back-end
// fills. A walk that reaches the trash leaves KEPT items in place.
enum class TrashPlace {
  OUTSIDE,    // in no trash
  CONTAINER,  // a trash folder itself, or a folder of it such as `files`
  ENTRY,      // an item in the trash without its record, or in one
  KEPT,       // an entry with its record, in one, or the record of an entry that is there
};
TrashPlace platform_trash_place(const std::string& comparable);

// Around a fork: no lock of the back-end stays held in the child by a
// thread that the child does not have.
void platform_trash_fork_prepare();
void platform_trash_fork_after();

}  // namespace klimora::safedelete
