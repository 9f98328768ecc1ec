# What the clang cross toolchains share: lld, llvm-strip (binutils' strip
# cannot read these binaries, and `cmake --install --strip` and CPack would
# ship them unstripped, saying only a warning), Debian's cross libraries
# under LINEECHO_SYSROOT, and qemu-user (LINEECHO_QEMU_NAME) to run what
# they build. Only the tests run it: cmake/suite.cmake requires it where
# they are built, so a build without them (make dist) needs no emulator. A
# static lineecho needs no libraries to run, so qemu is given none.
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)
find_program(LINEECHO_QEMU ${LINEECHO_QEMU_NAME})
if(LINEECHO_QEMU AND LINEECHO_STATIC)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_QEMU}")
elseif(LINEECHO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_QEMU}" -L "${LINEECHO_SYSROOT}")
endif()
find_program(CMAKE_STRIP llvm-strip)
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "llvm-strip, which strips what this toolchain builds, is missing: apt-get install llvm")
endif()
set(CMAKE_FIND_ROOT_PATH "${LINEECHO_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
