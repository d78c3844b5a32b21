#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (idempotent, no
# questions), then configures and builds. PRESET=release builds the optimised tree.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libssh-dev libssl-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-asyncssh python3-pytest
  strace
  openssh-client openssh-sftp-server
  libwebkit2gtk-4.1-dev
  chromium xvfb xdotool imagemagick python3-xlib fonts-wqy-microhei poppler-utils
  tshark
)

# tshark's package asks whether ordinary users may capture; the answer is no
# (the tests capture as the user who runs them), given before it can ask.
if ! dpkg-query -W -f='${Status}' tshark 2>/dev/null | grep -q "install ok installed"; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
fi

. scripts/packages.sh
install_packages setup "${PACKAGES[@]}"

# The page tests drive Debian's chromium with playwright-core from npm.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  install_packages setup nodejs npm
fi
if [ -f tests/browser/package-lock.json ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  npm ci --prefix tests/browser --no-audit --no-fund >/dev/null
fi
# The BACnet tests' independent device: an npm BACnet stack.
if [ -f tests/bacnet/package-lock.json ] && [ ! -d tests/bacnet/node_modules/@bacnet-js/client ]; then
  npm ci --prefix tests/bacnet --no-audit --no-fund >/dev/null
fi

PRESET="${PRESET:-ci}"
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j"$(nproc)"
