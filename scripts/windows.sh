#!/usr/bin/env bash
# The Windows check: installs what is missing (mingw-w64, GoogleTest's
# sources, Debian's headers, Wine), cross-compiles every source for Windows
# with the `windows` preset and runs the unit tests that link under Wine,
# headless, through ctest. What needs libssh only compiles (no Windows libssh
# here). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build
  g++-mingw-w64-x86-64-posix googletest
  libssh-dev libssl-dev libcpp-httplib-dev libcli11-dev
  wine64
)
. scripts/packages.sh
install_packages windows "${PACKAGES[@]}"

BUILD=build-windows
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)"

# Wine without a display: console programs only, a prefix of our own in the
# build tree, no dialogs, no debug chatter.
unset DISPLAY WAYLAND_DISPLAY
export PATH="/usr/lib/wine:$PATH"  # Debian's wine64 keeps its programs there
export WINEPREFIX="$PWD/$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows: preparing the Wine prefix"
  timeout 300 wine64 wineboot -i >/dev/null 2>&1 || true
  timeout 60 wineserver64 -w || true
fi

status=0
ctest --preset windows -j"$(nproc)" "$@" || status=$?
wineserver64 -k >/dev/null 2>&1 || true
exit $status
