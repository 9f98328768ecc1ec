# shellcheck shell=bash
# The checks make dist (packaging/dist) makes of what it is to ship, each
# a function that says what is wrong and fails, so that .ci/machinery-test
# can show each one failing on made-up files. None stops anything itself:
# packaging/dist does.

# The release's version, as CMakeLists.txt's project() gives it, for make
# dist and CI alike (run at the top of the tree): project_version.
project_version() { sed -n 's/^project(lineecho VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt; }

# Fails unless BINARY, an ELF file, is stripped: `cmake --install --strip`
# and CPack say no more than a warning when the strip they run fails. A
# file readelf cannot read is no stripped binary: elf_stripped BINARY.
elf_stripped() {
  local binary=$1 sections
  if ! sections=$(readelf -SW "$binary" 2>&1); then
    echo "readelf cannot read $binary: $sections"
    return 1
  fi
  if grep -q ' \.symtab ' <<<"$sections"; then
    echo "$binary still has its symbol table (.symtab)"
    return 1
  fi
}

# The file of PACKAGE, a .deb or an RPM, at PATH, on standard output.
packaged() {
  local package=$1 path=$2
  case $package in
    *.deb) dpkg-deb --fsys-tarfile "$package" | tar -xOf - ".$path" ;;
    *.rpm) rpm2cpio "$package" | cpio -i --quiet --to-stdout ".$path" ;;
    *) return 1 ;;
  esac
}

# Fails unless PACKAGE, a .deb or an RPM, carries BINARY, byte for byte, as
# its /usr/bin/lineecho. It is read out first, so that a package that
# cannot be read is not taken for one whose binary differs; WHERE names
# BINARY's download: packages_binary PACKAGE BINARY WHERE.
packages_binary() {
  local package=$1 binary=$2 where=$3 copy status=0
  copy=$(mktemp)
  packaged "$package" /usr/bin/lineecho >"$copy" 2>/dev/null || status=$?
  if ((status)); then
    rm -f "$copy"
    echo "$package: cannot read /usr/bin/lineecho out of it"
    return 1
  fi
  cmp -s "$copy" "$binary" || status=$?
  rm -f "$copy"
  if ((status)); then
    echo "$package: /usr/bin/lineecho is not $where's lineecho"
    return 1
  fi
}

# Fails unless the Windows program PROGRAM is stripped: no symbols left for
# its toolchain's nm, NM. nm says "no symbols" on standard error, and
# fails where it cannot read it: windows_stripped PROGRAM NM.
windows_stripped() {
  local program=$1 nm=$2 symbols errors
  errors=$(mktemp)
  if ! symbols=$("$nm" "$program" 2>"$errors"); then
    echo "$nm cannot read $program: $(cat "$errors")"
    rm -f "$errors"
    return 1
  fi
  rm -f "$errors"
  if [ -n "$symbols" ]; then
    echo "$program still has its symbols"
    return 1
  fi
}

# Fails unless every relative link of every .md file under ROOT, a
# download unpacked, names a file inside ROOT: inline links and images,
# [text](target) and ![text](target), and reference definitions,
# [name]: target, outside code; a link to another site (scheme:...) or to
# a heading of the same file (#...) is not the download's to hold. WHERE
# names the download: links_resolve ROOT WHERE.
links_resolve() {
  local root=$1 where=$2 file target resolved dead=() top
  top=$(realpath "$root")
  while IFS= read -r -d '' file; do
    # shellcheck disable=SC2016 # Markdown's backquotes, not an expansion
    while IFS= read -r target; do
      target=${target%%#*}
      [ -n "$target" ] || continue
      resolved=$(realpath -m "$(dirname "$file")/$target")
      if [[ $resolved != "$top"/* ]] || [ ! -e "$resolved" ]; then
        dead+=("${file#"$top"/} -> $target")
      fi
    done < <(awk '/^ *(```|~~~)/ { fenced = !fenced; next } !fenced' "$file" |
      sed 's/`[^`]*`//g' |
      { grep -oE '\]\([^)[:space:]]+|^ {0,3}\[[^]]+\]: *[^[:space:]]+' || true; } |
      sed -E 's/^\]\(//; s/^ *\[[^]]+\]: *//; s/^<//; s/>$//' |
      { grep -vE '^([a-zA-Z][a-zA-Z0-9+.-]*:|#)' || true; })
  done < <(find "$top" -name '*.md' -print0)
  if ((${#dead[@]})); then
    echo "$where: links that lead nowhere inside it: ${dead[*]}"
    return 1
  fi
}
