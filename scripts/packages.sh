# install_packages WHO PACKAGE...: installs the Debian packages that are
# missing, without questions; WHO prefixes the one line it prints. Sourced by
# the set-up scripts.
install_packages() {
  local who=$1
  shift
  local sudo="" p
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$who: installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
