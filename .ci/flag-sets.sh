# shellcheck shell=bash
# The compiler and linker flags that distributions build lineecho with, for
# CI's stages: distro-flags builds with each, and source-packages gives
# Fedora's to rpmbuild (dpkg-buildpackage takes Debian's from dpkg-buildflags).

# Fedora's: redhat-rpm-config's %optflags and %build_ldflags for x86_64.
fedora_flags="-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall"
fedora_flags+=" -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3"
fedora_flags+=" -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -fasynchronous-unwind-tables"
fedora_flags+=" -fstack-clash-protection -fcf-protection"
fedora_ldflags="-Wl,-z,relro -Wl,--as-needed -Wl,-z,now"

# Sets CXXFLAGS, LDFLAGS, and build_settings (CMake's settings of the build
# type), for a flag set: flag_set NAME.
# shellcheck disable=SC2034
flag_set() {
  build_settings=(-DCMAKE_BUILD_TYPE=None)
  case $1 in
    debian | ubuntu)
      # dpkg-buildflags' own defaults; Ubuntu's add optimization across files.
      local options=""
      [ "$1" = debian ] || options=optimize=+lto
      CXXFLAGS="$(DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get CXXFLAGS)"
      CXXFLAGS+=" $(DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get CPPFLAGS)"
      LDFLAGS="$(DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get LDFLAGS)"
      ;;
    fedora)
      # redhat-rpm-config's %optflags and %build_ldflags for x86_64, and what
      # its %cmake sets: no build type, and nothing for Release but -DNDEBUG.
      CXXFLAGS="$fedora_flags"
      LDFLAGS="$fedora_ldflags"
      build_settings=(-DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG)
      ;;
    arch)
      # makepkg.conf's CFLAGS, CXXFLAGS and LDFLAGS for x86_64, and the build
      # type of Arch's CMake packaging.
      CXXFLAGS="-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions"
      CXXFLAGS+=" -Wp,-D_FORTIFY_SOURCE=3 -Wformat -Werror=format-security -fstack-clash-protection"
      CXXFLAGS+=" -fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer"
      CXXFLAGS+=" -Wp,-D_GLIBCXX_ASSERTIONS"
      LDFLAGS="-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now"
      LDFLAGS+=" -Wl,-z,pack-relative-relocs"
      ;;
    *)
      echo "distro-flags: no flag set $1 (debian, ubuntu, fedora, arch)" >&2
      exit 1
      ;;
  esac
}
