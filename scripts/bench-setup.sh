#!/usr/bin/env bash
# Prepares this machine for the benchmarks that serve over a private OpenSSH
# sshd (bench/native_bench.py --server openssh, bench/link_bench.py --server
# openssh), and undoes it all again:
#
#   scripts/bench-setup.sh              installs Debian's openssh-server (its
#                                       service never started or enabled), makes
#                                       the klimora-bench account (no shell, no
#                                       home, locked) and /var/lib/klimora-bench
#   scripts/bench-setup.sh --teardown   removes the account and the folder, and
#                                       purges the packages the set-up installed
#   scripts/bench-setup.sh --status     says what is set up
#
# Runs as root. What the set-up did is recorded in
# /var/lib/klimora-bench/setup-state, so that the teardown removes exactly
# that: packages that were on the machine before stay. The benchmarks refuse
# to use sshd without this set-up; the default benchmarks need none of it.
set -euo pipefail
cd "$(dirname "$0")/.."

USER_NAME=klimora-bench
FOLDER=/var/lib/klimora-bench
STATE="$FOLDER/setup-state"
PRIVSEP=/run/sshd
POLICY_RC=/usr/sbin/policy-rc.d
PACKAGES=(openssh-server)

die() { echo "bench-setup: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (it installs packages and makes a system account)"

installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 ~ /^.i/ {print $2}' | sort; }
state_get() { [ -f "$STATE" ] && sed -n "s/^$1=//p" "$STATE" || true; }

setup() {
  if [ -f "$STATE" ]; then
    echo "bench-setup: already set up ($STATE)"
    return
  fi
  local before after added="" policy_ours=0 account=existed privsep=existed sshd_user=existed
  getent passwd sshd >/dev/null || sshd_user=absent
  before=$(installed_packages)
  # No service may start while the package installs: the benchmarks run
  # their own sshd, and nothing may stay listening on port 22.
  if [ ! -e "$POLICY_RC" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$POLICY_RC"
    chmod 755 "$POLICY_RC"
    policy_ours=1
  fi
  . scripts/packages.sh
  local rc=0
  install_packages bench-setup "${PACKAGES[@]}" || rc=$?
  [ "$policy_ours" -eq 0 ] || rm -f "$POLICY_RC"
  after=$(installed_packages)
  added=$(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ' | sed 's/ $//')
  [ "$sshd_user" = existed ] || { getent passwd sshd >/dev/null && sshd_user=created || sshd_user=absent; }
  mkdir -p "$FOLDER"
  chmod 755 "$FOLDER"
  # Written before anything can fail below, so that a teardown finds it.
  {
    echo "packages=$added"
    echo "sshd_user=$sshd_user"
  } >"$STATE"
  [ "$rc" -eq 0 ] || die "the packages did not install; scripts/bench-setup.sh --teardown undoes the rest"
  if ! id -u "$USER_NAME" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$USER_NAME"
    account=created
  fi
  usermod --lock "$USER_NAME"
  if [ ! -d "$PRIVSEP" ]; then  # sshd's privilege separation folder
    mkdir -p -m 755 "$PRIVSEP"
    privsep=created
  fi
  {
    echo "account=$account"
    echo "privsep=$privsep"
  } >>"$STATE"
  echo "bench-setup: ready (installed: ${added:-nothing}); scripts/bench-setup.sh --teardown removes it"
}

teardown() {
  local packages sshd_user privsep
  packages=$(state_get packages)
  sshd_user=$(state_get sshd_user)
  privsep=$(state_get privsep)
  [ -f "$STATE" ] || echo "bench-setup: no record of a set-up; removing the account and folder only"
  if id -u "$USER_NAME" >/dev/null 2>&1; then
    userdel "$USER_NAME"
  fi
  # Keep groups of that name from staying behind as well.
  if getent group "$USER_NAME" >/dev/null; then groupdel "$USER_NAME"; fi
  rm -rf "$FOLDER"
  if [ -n "$packages" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 $packages >/dev/null
  fi
  if [ "$sshd_user" = created ] && getent passwd sshd >/dev/null; then userdel sshd; fi
  if [ "$privsep" = created ] && [ -d "$PRIVSEP" ]; then rmdir "$PRIVSEP" 2>/dev/null || true; fi
  echo "bench-setup: removed (packages purged: ${packages:-none})"
}

status() {
  if [ -f "$STATE" ]; then
    echo "set up:"
    sed 's/^/  /' "$STATE"
  else
    echo "not set up"
  fi
  id "$USER_NAME" 2>/dev/null || true
}

case "${1:-}" in
  "") setup ;;
  --teardown) teardown ;;
  --status) status ;;
  *) die "usage: scripts/bench-setup.sh [--teardown|--status]" ;;
esac
