// The facts of the runtime this build of the layer is loaded into: its word
// (every report's `runtime`, the broker ids' prefix, the denial line, the
// managed environment's path) and what its package installer looks like.
// These are fixed for a build; nothing reads them from the environment.
#pragma once

#include <array>
#include <string_view>

namespace klimora::safedelete {

// Native processes (C, C++ and anything else that goes through the C library).
inline constexpr std::string_view RUNTIME_WORD = "native";

// A native process has no package installer of its own, so the installer
// bypasses name nothing here; the rules that use them are kept general.
inline constexpr std::array<std::string_view, 0> PACKAGE_DIR_NAMES{};
inline constexpr std::string_view INSTALLER_NAME = "";

#if defined(__APPLE__)
inline constexpr bool PLATFORM_MACOS = true;
#else
inline constexpr bool PLATFORM_MACOS = false;
#endif
#if defined(_WIN32)
inline constexpr bool PLATFORM_WINDOWS = true;
#else
inline constexpr bool PLATFORM_WINDOWS = false;
#endif

}  // namespace klimora::safedelete
