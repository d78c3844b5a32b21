#!/usr/bin/env bash
# The Windows libraries the programs link against, cross-built static with
# mingw-w64 from Debian's source packages: mbedTLS (libssh's cryptography)
# and libssh (client only).
#
# The result lives outside the clone, under $KLIMORA_CACHE (default
# /var/cache/klimora), in a directory named after the source versions and
# this recipe's revision, so a machine rebuilds only when one changes. A
# directory counts only when every built file is present and its stamp was
# written last; anything less is removed and built again.
#
# Sources come through `apt-get source` from deb-src entries derived from the
# machine's own Debian sources (no registry is named here).
#
# Prints the library directory (include/, lib/) as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

RECIPE=r2  # raise when the build options below change
CACHE=${KLIMORA_CACHE:-/var/cache/klimora}
TOOLCHAIN="$PWD/cmake/mingw-w64.cmake"
JOBS=${KLIMORA_JOBS:-$(nproc)}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

log() { echo "windows-libs: $*" >&2; }

# deb-src entries beside the machine's deb entries, in a file of our own.
ensure_deb_src() {
  local target=/etc/apt/sources.list.d/klimora-deb-src.sources
  if apt-cache showsrc mbedtls 2>/dev/null | grep -q '^Version:'; then
    return
  fi
  if [ ! -f "$target" ]; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        $sudo tee "$target" >/dev/null
    elif [ -f /etc/apt/sources.list ]; then
      # One-line format: each deb line again as deb-src, in the same form.
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
        $sudo tee /etc/apt/sources.list.d/klimora-deb-src.list >/dev/null
    else
      log "no Debian sources file to derive deb-src entries from"
      exit 1
    fi
  fi
  log "reading the source package lists"
  $sudo apt-get update -qq
}

# The versions apt-cache knows for a source package, newest first.
versions_of() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -rV | uniq
}

# fetch_source PACKAGE VERSION DIR: unpacks the source (Debian's patches
# applied) into DIR/src; false when it cannot be downloaded.
fetch_source() {
  local pkg=$1 ver=$2 dir=$3
  rm -rf "$dir" && mkdir -p "$dir"
  if ! (cd "$dir" && apt-get source -qq "$pkg=$ver" >/dev/null 2>&1); then
    return 1
  fi
  local src
  src=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [ -n "$src" ] && mv "$src" "$dir/src"
}

ensure_deb_src
command -v dpkg-source >/dev/null || {
  log "dpkg-dev is missing"
  exit 1
}

MBEDTLS_VERSIONS=$(versions_of mbedtls | grep '^2\.28\.' || true)
LIBSSH_VERSIONS=$(versions_of libssh | grep '^0\.10\.' || true)
if [ -z "$MBEDTLS_VERSIONS" ] || [ -z "$LIBSSH_VERSIONS" ]; then
  log "the source lists lack mbedtls 2.28 or libssh 0.10"
  exit 1
fi

BUILT_FILES=(
  lib/libmbedtls.a lib/libmbedx509.a lib/libmbedcrypto.a include/mbedtls/config.h
  lib/libssh.a include/libssh/libssh.h include/libssh/sftp.h
)

complete() {
  local dir=$1 f
  [ -f "$dir/stamp" ] || return 1
  for f in "${BUILT_FILES[@]}"; do
    [ -s "$dir/$f" ] || return 1
  done
}

# A finished build of any listed version combination is taken as it is.
# The directory a build of these versions lives in.
dest_of() { echo "$CACHE/windows-x64/$RECIPE-mbedtls_$1-libssh_$2"; }

for m in $MBEDTLS_VERSIONS; do
  for s in $LIBSSH_VERSIONS; do
    dir=$(dest_of "$m" "$s")
    if complete "$dir"; then
      log "cached: $dir"
      echo "$dir"
      exit 0
    fi
  done
done

$sudo mkdir -p "$CACHE/windows-x64"
[ -w "$CACHE/windows-x64" ] || $sudo chown "$(id -u):$(id -g)" "$CACHE/windows-x64"
WORK=$(mktemp -d "$CACHE/windows-x64/.work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The first version of each that downloads (a newer revision's files can be
# missing while an older one's are there).
pick() {
  local pkg=$1 versions=$2 v
  for v in $versions; do
    if fetch_source "$pkg" "$v" "$WORK/$pkg"; then
      echo "$v"
      return 0
    fi
    log "$pkg $v did not download; trying an older version"
  done
  log "no version of $pkg downloads"
  return 1
}

start=$SECONDS
MBEDTLS=$(pick mbedtls "$MBEDTLS_VERSIONS")
LIBSSH=$(pick libssh "$LIBSSH_VERSIONS")
log "sources fetched in $((SECONDS - start)) s: mbedtls $MBEDTLS, libssh $LIBSSH"

DEST=$(dest_of "$MBEDTLS" "$LIBSSH")
STAGE="$WORK/prefix"
mkdir -p "$STAGE/include" "$STAGE/lib"

common_cmake=(
  -G Ninja
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$STAGE"
  -DCMAKE_INSTALL_LIBDIR=lib
  --no-warn-unused-cli -Wno-dev
  -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_CROSSCOMPILING_EMULATOR=
)

# mbedTLS: threading through POSIX threads (mingw-w64's winpthreads), which
# libssh's initialisation requires.
start=$SECONDS
(
  cd "$WORK/mbedtls/src"
  python3 scripts/config.py set MBEDTLS_THREADING_C
  python3 scripts/config.py set MBEDTLS_THREADING_PTHREAD
  cmake -S . -B build "${common_cmake[@]}" \
    -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DMBEDTLS_FATAL_WARNINGS=OFF >/dev/null
  cmake --build build -j"$JOBS" >/dev/null
  cmake --install build >/dev/null
)
log "mbedtls built in $((SECONDS - start)) s"

# libssh: a static client library over mbedTLS.
start=$SECONDS
(
  cd "$WORK/libssh/src"
  cmake -S . -B build "${common_cmake[@]}" \
    -DWITH_MBEDTLS=ON -DMBEDTLS_INCLUDE_DIR="$STAGE/include" \
    -DMBEDTLS_SSL_LIBRARY="$STAGE/lib/libmbedtls.a" -DMBEDTLS_X509_LIBRARY="$STAGE/lib/libmbedx509.a" \
    -DMBEDTLS_CRYPTO_LIBRARY="$STAGE/lib/libmbedcrypto.a" \
    -DWITH_SERVER=OFF -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF \
    -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF \
    -DWITH_NACL=OFF -DWITH_PCAP=OFF -DWITH_SYMBOL_VERSIONING=OFF >/dev/null
  cmake --build build -j"$JOBS" >/dev/null
  cmake --install build >/dev/null
)
# Some releases name the static archive libssh_static.a.
if [ ! -f "$STAGE/lib/libssh.a" ] && [ -f "$STAGE/lib/libssh_static.a" ]; then
  mv "$STAGE/lib/libssh_static.a" "$STAGE/lib/libssh.a"
fi
log "libssh built in $((SECONDS - start)) s"

cat >"$STAGE/versions.txt" <<EOF
recipe $RECIPE
mbedtls $MBEDTLS (MBEDTLS_THREADING_C, MBEDTLS_THREADING_PTHREAD)
libssh $LIBSSH (static, WITH_SERVER=OFF WITH_GSSAPI=OFF WITH_ZLIB=OFF)
EOF
date -u +%FT%TZ >"$STAGE/stamp"
complete "$STAGE" || {
  log "the build left files out"
  exit 1
}
rm -rf "$DEST"
mv "$STAGE" "$DEST"
log "ready: $DEST"
echo "$DEST"
