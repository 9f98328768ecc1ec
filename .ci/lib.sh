# shellcheck shell=bash
# What CI's stages share; each stage (.ci/stages/NAME) sources it. It stops
# the stage at the first command that fails, saying which, and runs it at
# the top of the tree.
set -Eeuo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
trap 'echo "${0#./}: line $LINENO failed: $BASH_COMMAND" >&2' ERR

# CI's judgement wherever .ci/run runs: every build fails on a warning, and
# a test that skips where tests/expected_skips.txt expects no skip of its
# build fails (a missing tool, a refused mount, no /dev/fuse).
export CI="${CI:-true}"

step() { printf '\n== %s\n' "$*"; }

# Stops the stage, naming what to install, unless the packages of
# packages.txt's lines NAME... are installed: needs NAME...
needs() {
  local name
  for name in "$@"; do packaging/needs "$name"; done
}

# Runs a command as root: the package manager, dpkg -i, chroot,
# debootstrap. CI runs as root; elsewhere sudo is asked once.
if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
elif command -v sudo >/dev/null; then
  as_root() { sudo "$@"; }
else
  echo "CI runs some steps as root: run it as root, or apt-get install sudo" >&2
  exit 1
fi

# Every package that packages.txt names, for any target, preset or CI.
ci_packages() {
  # shellcheck disable=SC2046 # one word a line's name
  packaging/needs --list $(sed -n 's/^\([a-z0-9-]*\):.*/\1/p' packages.txt)
}

# Installs those of ci_packages that this machine lacks.
install_packages() {
  local package missing=()
  while read -r package; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || missing+=("$package")
  done < <(ci_packages)
  if ((${#missing[@]})); then
    as_root apt-get update
    as_root apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  echo "packages.txt's $(ci_packages | wc -l) packages are installed"
}

# The Debian mirror that this machine's own apt sources name, for the
# stages that make a root of another release with debootstrap.
debian_mirror() { awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources; }

# Copies the tree as it stands, without its builds and git's own files,
# into DIRECTORY, which it makes: copy_tree DIRECTORY.
copy_tree() {
  mkdir -p "$1"
  tar -C . --exclude='./build-*' --exclude=./.git --exclude=./dist -cf - . | tar -C "$1" -xf -
}

# The list of builds, from CMakePresets.json (cmake/builds.cmake): one line
# a build, "NAME WORKFLOW DIST PROCESSOR DEB RPM KERNEL STATIC".
builds() { cmake -P cmake/builds.cmake; }

version=$(sed -n 's/^project(lineecho VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
export version

# A scratch directory for the stage, $work, removed when it ends, with
# whatever on_exit COMMAND... added to be done first.
work=$(mktemp -d)
exit_commands=()
on_exit() { exit_commands=("$*" "${exit_commands[@]}"); }
# shellcheck disable=SC2317 # run by the trap
leave() {
  local command
  for command in "${exit_commands[@]}"; do eval "$command" || true; done
  rm -rf "$work" 2>/dev/null || as_root rm -rf "$work"
}
trap leave EXIT

# Configures PRESET (unless done) and builds its lineecho: for the checks
# that read a binary, so that a stage runs on its own too.
built() {
  local preset=$1
  [ -f "build-$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target lineecho >/dev/null
}

# Control-flow protection is asked for, but the linker marks the binary only
# when every object has it, and Debian's C start-up files do not.
hardened() { hardening-check --nocfprotection "$@"; }

# Extracts PACKAGE, a .deb or an RPM, into DIRECTORY; rpm2cpio comes with
# rpm and cpio with rpmlint.
extract() {
  local package=$1 directory=$2
  mkdir -p "$directory"
  case $package in
    *.deb) dpkg-deb -x "$package" "$directory" ;;
    *.rpm) rpm2cpio "$package" | (cd "$directory" && cpio -idm --quiet) ;;
  esac
}
