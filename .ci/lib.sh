# shellcheck shell=bash
# Helpers shared by CI's stages (.ci/stages/*). A stand-in until the full
# set arrives: a stage's heading, and the Debian packages a stage needs.

# Prints a step's heading.
step() { printf '\n== %s\n' "$*"; }

# Installs those of the named Debian packages that are missing, as root
# (through sudo unless CI already runs as root); stops when it cannot.
need() {
  local missing=() package sudo=""
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}
