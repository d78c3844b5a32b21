// The outside trash utility: an executable named after the system and the
// machine ("linux-x64", "win32-x64.exe", ...) that moves one item to the
// trash. The layer tries it before its own back-end. It never retries a
// utility once it is known to be missing.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "safedelete/error.h"
#include "safedelete/settings.h"

namespace klimora::safedelete {

// "%s-%s%s": system word, architecture word, extension.
std::string trash_utility_file_name(const std::string& system_name, const std::string& machine, bool windows);

// TROVE_TRASH_DIR/name, else <layer dir>/../trove-trash/name (not normalised).
std::string get_trash_bin(const GetEnv& env, const std::string& shim_dir);

enum class TrashBinState { UNDETERMINED, AVAILABLE, UNAVAILABLE };

// The process-wide availability mark.
std::atomic<TrashBinState>& trash_bin_available();

struct TrashUtilityResult {
  bool moved = false;  // false with no error: use the platform back-end
  Outcome error;       // the utility ran and refused
};

// Runs `utility` on `absolute` with a 5 s limit; `environment` is the child's.
TrashUtilityResult try_trash_via_binary(const std::string& utility, const std::string& absolute,
                                        const std::vector<std::string>& environment,
                                        std::atomic<TrashBinState>& mark);

}  // namespace klimora::safedelete
