#!/usr/bin/env bash
# The Windows build and its check: installs what is missing (mingw-w64,
# GoogleTest's sources, Wine, NSIS), cross-builds libssh and mbedTLS from
# Debian's sources (cached, scripts/windows_libs.sh), links
# the four programs for 64-bit Windows with the `windows` preset, checks that
# they import only Windows' own DLLs, packs the release zip and the per-user
# installer, and runs under Wine, headless: the unit tests through ctest and
# the programs end to end against the simulator (tests/windows).
#
# The end-to-end tests compare the Windows programs' dry runs with the Linux
# programs' in build/bin (scripts/test.sh builds them; CI runs it first).
# Exits non-zero on any failure. Prints each stage's time.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build python3 python3-pytest python3-asyncssh
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  googletest libcli11-dev dpkg-dev
  wine64 nsis
)
. scripts/packages.sh

stage_start=$SECONDS
stage() {
  echo "windows: $1 took $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

install_packages windows "${PACKAGES[@]}"
stage "installing packages"

LIBS=$(scripts/windows_libs.sh | tail -n1)
stage "the Windows libraries"

BUILD=build-windows
cmake --preset windows -DKLIMORA_WINDOWS_LIBS="$LIBS" >/dev/null
cmake --build --preset windows -j"$(nproc)"
stage "the Windows build"

VERSION=$(sed -n 's/^#define KLIMORA_VERSION "\(.*\)"$/\1/p' "$BUILD/generated/common/version.h")
PROGRAMS=(klimora klimora-native klimora-bulkadd klimora-deliver)

# Each program: a 64-bit console program that needs nothing beside it but
# the DLLs every Windows has.
SYSTEM_DLLS="ADVAPI32.dll BCRYPT.dll CRYPT32.dll GDI32.dll IPHLPAPI.DLL KERNEL32.dll ole32.dll OLEAUT32.dll SHELL32.dll USER32.dll WS2_32.dll msvcrt.dll"
for p in "${PROGRAMS[@]}"; do
  exe="$BUILD/bin/$p.exe"
  head=$(x86_64-w64-mingw32-objdump -f "$exe")
  headers=$(x86_64-w64-mingw32-objdump -p "$exe")
  grep -q "file format pei-x86-64" <<<"$head" || { echo "windows: $p.exe is not a 64-bit program"; exit 1; }
  grep -q "^Subsystem.*(Windows CUI)" <<<"$headers" || { echo "windows: $p.exe is not a console program"; exit 1; }
  # Resource types 14 (the icon group) and 16 (the version).
  grep -q "^0[0-9a-f]*   Entry: ID: 0x00000e," <<<"$headers" || { echo "windows: $p.exe has no icon"; exit 1; }
  grep -q "^0[0-9a-f]*   Entry: ID: 0x000010," <<<"$headers" || { echo "windows: $p.exe has no version"; exit 1; }
  for dll in $(sed -n 's/^\s*DLL Name: //p' <<<"$headers"); do
    case " ${SYSTEM_DLLS,,} " in
      *" ${dll,,} "*) ;;
      *) echo "windows: $p.exe imports $dll, which Windows does not have"; exit 1 ;;
    esac
  done
done
stage "checking the programs' imports"

# The release: the programs with their data files, as a zip and as a per-user
# installer. The staging folder is what both hold.
STAGE="$BUILD/release/klimora-$VERSION"
rm -rf "$BUILD/release"
mkdir -p "$STAGE"
for p in "${PROGRAMS[@]}"; do
  x86_64-w64-mingw32-strip -o "$STAGE/$p.exe" "$BUILD/bin/$p.exe"
done
cp -r resources/webui resources/templates resources/app.ico "$STAGE/"
cp windows/使用说明.txt windows/README-en.txt "$STAGE/"
ZIP="$BUILD/klimora-$VERSION-windows-x64.zip"
/usr/bin/python3 - "$STAGE" "$ZIP" <<'EOF'
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
    for d, dirs, files in os.walk(stage):
        dirs.sort()
        for n in sorted(files):
            p = os.path.join(d, n)
            z.write(p, os.path.relpath(p, stage))
os.replace(out + ".tmp", out)
EOF
SETUP="$BUILD/klimora-$VERSION-setup.exe"
PICTURES="$BUILD/installer-pictures"
mkdir -p "$PICTURES"
/usr/bin/python3 windows/installer_pictures.py resources/app.ico "$PICTURES/wizard.bmp" "$PICTURES/header.bmp"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$VERSION" -DSTAGE="$PWD/$STAGE" -DOUTFILE="$PWD/$SETUP" \
  -DWIZARD="$PWD/$PICTURES/wizard.bmp" -DHEADER="$PWD/$PICTURES/header.bmp" windows/klimora.nsi
ls -l "$ZIP" "$SETUP"
stage "packing the zip and the installer"

# Wine without a display: console programs only, a prefix of our own in the
# build tree, no dialogs, no debug chatter. File names are UTF-8.
unset DISPLAY WAYLAND_DISPLAY
export LANG=C.UTF-8
# The programs speak the system's language; the tests read their Chinese.
export KLIMORA_LANG=zh
export PATH="/usr/lib/wine:$PATH"  # Debian's wine64 keeps its programs there
export WINEPREFIX="$PWD/$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows: preparing the Wine prefix"
  timeout 300 wine64 wineboot -i >/dev/null 2>&1 || true
  timeout 60 wineserver64 -w || true
fi
stage "preparing Wine"

status=0
ctest --preset windows -j"$(nproc)" "$@" || status=$?
wineserver64 -k >/dev/null 2>&1 || true
stage "the unit tests under Wine"

# The release end to end, each test in a Wine prefix of its own.
KLIMORA_WINE_TEMPLATE="$WINEPREFIX" KLIMORA_WINDOWS_ZIP="$PWD/$ZIP" KLIMORA_WINDOWS_SETUP="$PWD/$SETUP" \
  KLIMORA_LINUX_BIN_DIR="${KLIMORA_LINUX_BIN_DIR:-$PWD/build/bin}" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/windows || status=$?
stage "the programs end to end under Wine"
exit $status
