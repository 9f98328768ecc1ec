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

# One compiler cache for every stage and every tree under this one (the
# builds, build-dist/, the source packages' tree), kept across stages in
# build-ci/, which make clean removes with the builds. Paths under the tree
# are hashed relative to it, so that build-static/ and build-dist/static/
# share their objects. Those with debugging information are shared too
# (CCACHE_NOHASHDIR: the suite of build-coverage/ is build-debug/'s):
# their sources are named relative to the build's directory, and every
# build of the tree sits as deep in it, so the directory that an object
# names leads to the same sources. Where ccache is missing, the stages
# build without it (the suites stage asks for it).
ci_kept="$PWD/build-ci"
mkdir -p "$ci_kept"
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR="$ci_kept/ccache" CCACHE_BASEDIR="$PWD" \
    CCACHE_NOHASHDIR=true
fi
# What the suites stage tested, which later stages hold what they ship to:
# a file a build, tested/PRESET, with the sha256 of the binary it tested,
# stripped as a download strips it.
# shellcheck disable=SC2034 # for the stages
tested_dir="$ci_kept/tested"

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

# The packages of the stages STAGE... (packages.txt's lines ci-STAGE), or
# with no stage every package that packages.txt names, for any target,
# preset or stage: ci_packages [STAGE...].
ci_packages() {
  local lines
  if (($#)); then
    lines=("${@/#/ci-}")
  else
    mapfile -t lines < <(sed -n 's/^\([a-z0-9-]*\):.*/\1/p' packages.txt)
  fi
  packaging/needs --list "${lines[@]}"
}

# Installs those of ci_packages STAGE... that this machine lacks. A package
# named PACKAGE:ARCH is of another architecture, which dpkg is told of
# first, so that apt-get update fetches its lists: install_packages
# [STAGE...].
install_packages() {
  local package architecture wanted missing=()
  # Read whole first, so that a stage without its line stops here.
  wanted=$(ci_packages "$@")
  while read -r package; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || missing+=("$package")
  done <<<"$wanted"
  if ((${#missing[@]})); then
    for architecture in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)/\1/p' | sort -u); do
      dpkg --print-foreign-architectures | grep -qxF "$architecture" ||
        as_root dpkg --add-architecture "$architecture"
    done
    as_root apt-get update
    as_root apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  echo "packages.txt's $(wc -l <<<"$wanted") packages${1:+ for $*} are installed"
}

# The Debian mirror that this machine's own apt sources name, for the
# stages that make a root of another release with debootstrap.
debian_mirror() { awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources; }

# Makes a fresh root of the Debian RELEASE (a code name) in DIRECTORY, as
# debootstrap's smallest variant makes it, from this machine's mirror, with
# this machine's name servers; its log is shown where it fails:
# debian_root RELEASE DIRECTORY.
debian_root() {
  local release=$1 directory=$2 log
  log=$(mktemp "$work/debootstrap-XXXXXX.log")
  as_root debootstrap --variant=minbase "$release" "$directory" "$(debian_mirror)" >"$log" 2>&1 ||
    { tail -20 "$log"; echo "debootstrap could not make a Debian $release root"; return 1; }
  as_root cp /etc/resolv.conf "$directory/etc/resolv.conf"
}

# Makes USER, with useradd's OPTIONS..., in the system whose root is ROOT
# (/ for this machine), unless it has one; when the stage ends, removes it,
# with its home, if it was made here. USER gets a directory of its own for
# its temporary files, $user_tmp (in /tmp, which every user can reach,
# whatever TMPDIR is: the caller's may be closed to USER), removed too:
# add_user ROOT USER OPTION...
add_user() {
  local root=$1 user=$2 chroot=()
  shift 2
  [ "$root" = / ] || chroot=(--root "$root")
  if ! grep -q "^$user:" "$root/etc/passwd"; then
    as_root useradd "${chroot[@]}" "$@" "$user"
    # A root of the stage's own goes with its users.
    [ "$root" != / ] || on_exit "remove_user / $(printf %q "$user")"
  fi
  if [ "$root" = / ]; then
    user_tmp=$(mktemp -d /tmp/lineecho-ci-XXXXXX)
    as_root chown "$user:" "$user_tmp"
    on_exit "as_root rm -rf $(printf %q "$user_tmp")"
  fi
}
# shellcheck disable=SC2317 # run when the stage ends
remove_user() {
  local root=$1 user=$2 chroot=() home remove=()
  [ "$root" = / ] || chroot=(--root "$root")
  home=$(awk -F: -v user="$user" '$1 == user {print $6}' "$root/etc/passwd")
  [ -z "$home" ] || [ ! -d "$root$home" ] || remove=(--remove)
  as_root userdel "${chroot[@]}" "${remove[@]}" "$user" 2>/dev/null || echo "could not remove $user"
}

# README's install line: the packages of its first line that begins with
# "apt-get install " (or "sudo apt-get install "), or nothing:
# readme_install_line README.
readme_install_line() { sed -n 's/^\(sudo \)\{0,1\}apt-get install //p' "$1" | head -1; }

# Copies the tree as it stands, without its builds and git's own files,
# into DIRECTORY, which it makes: copy_tree DIRECTORY.
copy_tree() {
  mkdir -p "$1"
  tar -C . --exclude='./build-*' --exclude=./.git --exclude=./dist -cf - . | tar -C "$1" -xf -
}

# The list of builds, from CMakePresets.json (cmake/builds.cmake): one line
# a build, "NAME WORKFLOW DIST PROCESSOR DEB RPM KERNEL STATIC CPU".
builds() { cmake -P cmake/builds.cmake; }

# shellcheck source=packaging/dist-checks.sh
source packaging/dist-checks.sh
version=$(project_version)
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

# Runs COMMAND... as on a machine that has no git, as a source tarball's
# builder may have none: a git first on PATH that fails and notes each
# call in $work/git-calls, which git_was_not_called then checks.
without_git() {
  if [ ! -x "$work/no-git/git" ]; then
    mkdir -p "$work/no-git"
    printf '#!/bin/sh\necho "git was called: $*" >>"%s"\nexit 1\n' "$work/git-calls" >"$work/no-git/git"
    chmod +x "$work/no-git/git"
  fi
  PATH="$work/no-git:$PATH" "$@"
}
# Fails, naming each call, where a command run by without_git called git.
git_was_not_called() { [ ! -e "$work/git-calls" ] || { cat "$work/git-calls"; return 1; }; }

# Fails, naming them, unless the workflows RAN... are every workflow preset
# that CMakePresets.json has (cmake's own list of them) but those whose
# build says CI does not run it, and at least one: ran_every_ci_workflow
# RAN...
ran_every_ci_workflow() {
  local preset not_run=()
  local -A given=() not_ci=()
  for preset in "$@"; do given[$preset]=1; done
  while read -r preset; do not_ci[$preset]=1; done < <(builds | awk '$2 == "false" {print $1}')
  while read -r preset; do
    [ -n "${given[$preset]:-}${not_ci[$preset]:-}" ] || not_run+=("$preset")
  done < <(cmake --list-presets=workflow | sed -n 's/^  "\([^"]*\)".*/\1/p')
  if ((${#not_run[@]})); then
    echo "CMakePresets.json gives CI these workflows, which did not run: ${not_run[*]}"
    return 1
  fi
  if (($# == 0)); then
    echo "no workflow ran, and CMakePresets.json gives CI none"
    return 1
  fi
}

# Fails, saying why, unless the suite of the tree TREE, built in
# TREE/build-release, ran as USER (a name, or the uid of a user of another
# root): ctest's log of its run is USER's, and so is everything in TREE:
# suite_ran_as USER TREE.
suite_ran_as() {
  local user=$1 tree=$2 log owner other format=%U
  log="$2/build-release/Testing/Temporary/LastTest.log"
  if [ ! -f "$log" ]; then
    echo "$log is missing: the suite did not run"
    return 1
  fi
  [[ ! $user =~ ^[0-9]+$ ]] || format=%u
  owner=$(stat -c "$format" "$log")
  if [ "$owner" != "$user" ]; then
    echo "the suite ran as $owner, not as $user: $log is $owner's"
    return 1
  fi
  other=$(find "$tree" ! -user "$user" -print -quit)
  if [ -n "$other" ]; then
    echo "$other is $(stat -c "$format" "$other")'s, not $user's: part of the run was another user's"
    return 1
  fi
}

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

# Fails, naming the first property it lacks, unless BINARY is a hardened
# static binary: hardening-check cannot read one, so its properties are read
# off its ELF headers and its code: no loader and no library; relocations
# read-only (GNU_RELRO); a stack that cannot run code; where PIE is "pie", a
# static PIE (ELF type DYN) bound at start (BIND_NOW), for the C libraries
# that have its start file; and the stack protector and fortified calls in
# main's code, into which the build's optimizing across files brings the
# program's own. Their symbols alone would not tell: the C library's own
# code calls __stack_chk_fail in every static binary. llvm-objdump-19 names
# the functions called on every processor but IBM Z, whose calls GNU's
# objdump for it names: static_hardened BINARY [PIE].
static_hardened() {
  local binary=$1 pie=${2:-} headers disassembler=(llvm-objdump-19 --disassemble-symbols=main) main
  headers=$(readelf -lhdW "$binary") || { echo "$binary: readelf cannot read it"; return 1; }
  ! grep -q 'Machine: *IBM S/390' <<<"$headers" || disassembler=(s390x-linux-gnu-objdump --disassemble=main)
  main=$("${disassembler[@]}" -d --no-show-raw-insn "$binary") ||
    { echo "$binary: ${disassembler[0]} cannot read its main"; return 1; }
  if grep -E 'Requesting program interpreter|\(NEEDED\)' <<<"$headers"; then
    echo "$binary is not static"
    return 1
  fi
  grep -q 'GNU_RELRO' <<<"$headers" || { echo "$binary: no read-only relocations (GNU_RELRO)"; return 1; }
  grep -Eq 'GNU_STACK +(0x0+ +){5}RW ' <<<"$headers" ||
    { echo "$binary: its stack can run code (GNU_STACK is not RW)"; return 1; }
  grep -q '<[^>]*__stack_chk_fail' <<<"$main" ||
    { echo "$binary: no stack protector: main never calls __stack_chk_fail"; return 1; }
  grep -Eq '<[_a-zA-Z0-9]*_chk(\+0x[0-9a-f]+)?>' <<<"$main" ||
    { echo "$binary: no fortified calls: main calls no __*_chk"; return 1; }
  if [ "$pie" = pie ]; then
    grep -q 'Type: *DYN' <<<"$headers" || { echo "$binary: not a static PIE (ELF type not DYN)"; return 1; }
    grep -Eq '\(FLAGS\).*BIND_NOW' <<<"$headers" ||
      { echo "$binary: relocations not bound at start (no BIND_NOW)"; return 1; }
  fi
  echo "$binary: static${pie:+ $pie}, read-only relocations, no executable stack, stack protector, fortified calls"
}

# Fails, saying what each has, unless the install line of README, its
# first line that begins with "apt-get install " (or "sudo apt-get install
# "), installs word for word the packages of PACKAGES_TXT's test: line:
# readme_installs_test_line README PACKAGES_TXT.
readme_installs_test_line() {
  local readme wanted readme_words wanted_words
  readme=$(readme_install_line "$1")
  wanted=$(sed -n 's/^test:[[:space:]]*//p' "$2")
  if [ -z "$readme" ]; then
    echo "$1 has no line that begins with 'apt-get install ': its install line is to read"
    echo "apt-get install $wanted"
    return 1
  fi
  read -r -a readme_words <<<"$readme"
  read -r -a wanted_words <<<"$wanted"
  if [ "${readme_words[*]}" != "${wanted_words[*]}" ]; then
    echo "$1 installs: $readme"
    echo "$(basename "$2") test:  $wanted"
    return 1
  fi
  echo "apt-get install $wanted"
}

# Fails, naming them, unless a root's install of the packages WORD...
# installed those alone, each with what it depends on: MANUAL, the packages
# it installed by hand (apt-mark showmanual's, beyond what the root had),
# holds none but WORD..., and AUTOREMOVE, what `apt-get -s autoremove` says
# with recommends and suggestions no reason to keep a package, removes
# nothing. A package that only a recommends brought would be removed: then
# a line that forgets it (make, which cmake recommends) would pass as
# whole: installed_exactly MANUAL AUTOREMOVE WORD...
installed_exactly() {
  local manual=$1 autoremove=$2 package other=() removed
  shift 2
  for package in $manual; do
    [[ " $* " == *" $package "* ]] || other+=("$package")
  done
  if ((${#other[@]})); then
    echo "installed by hand, though the line does not name them: ${other[*]}"
    return 1
  fi
  removed=$(sed -n 's/^Remv \([^ ]*\).*/\1/p' <<<"$autoremove" | paste -sd ' ')
  if [ -n "$removed" ]; then
    echo "installed, though nothing the line names depends on them (recommends?): $removed"
    return 1
  fi
  echo "installed: $*, and what they depend on, nothing else"
}

# A script for sh -c that runs COMMAND... as USER, whose uid is UID, and
# then fails, naming them, where a process of UID's is left: a mount of the
# suite's would have one holding it. It reads them in /proc, so that in a
# process namespace of its own, whose first process it is, it sees the
# namespace's alone; one that has ended, and waits for that first process
# to reap it, is gone already. As root (UID 0) it runs COMMAND... alone:
# sh -c "$run_leaving_nothing" sh UID USER COMMAND...
# shellcheck disable=SC2016,SC2034 # run by that shell, for the stages
run_leaving_nothing='
  uid=$1 user=$2
  shift 2
  status=0
  runuser -u "$user" -- "$@" || status=$?
  [ "$uid" -ne 0 ] || exit "$status"
  left=""
  for process in /proc/[0-9]*; do
    [ "$(stat -c %u "$process" 2>/dev/null)" = "$uid" ] || continue
    ! grep -q "^State:.*Z" "$process/status" 2>/dev/null || continue
    left="$left
  ${process#/proc/} $(tr "\0" " " <"$process/cmdline" 2>/dev/null)"
  done
  if [ -n "$left" ]; then
    echo "$user still has processes when $* has ended:$left"
    exit 1
  fi
  exit "$status"
'
