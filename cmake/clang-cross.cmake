# What the clang cross toolchains share; each toolchain file gives its
# processor (CMAKE_SYSTEM_PROCESSOR), clang's target for it
# (CMAKE_CXX_COMPILER_TARGET, the triplet of Debian's cross libraries) and
# its qemu-user (LINEECHO_QEMU_NAME). Every one builds for Linux with
# clang++, against those libraries in /usr/TARGET (LINEECHO_SYSROOT); lld,
# or where lld cannot link for the processor GNU ld (LINEECHO_LINKER bfd,
# for clang's -fuse-ld) from Debian's binutils-TARGET; llvm-strip, or with GNU ld that binutils' own
# strip (this machine's binutils cannot read these binaries, and `cmake
# --install --strip` and CPack would ship them unstripped, saying only a
# warning); and qemu-user to run what they build. Only the tests run it:
# cmake/suite.cmake requires it where they are built, so a build without
# them (make dist) needs no emulator. A static lineecho needs no libraries
# to run, so qemu is given none.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER clang++)
set(LINEECHO_SYSROOT "/usr/${CMAKE_CXX_COMPILER_TARGET}")
if(NOT LINEECHO_LINKER)
  set(LINEECHO_LINKER lld)
endif()
# clang finds GNU ld for the target by its name.
if(LINEECHO_LINKER STREQUAL "bfd")
  find_program(LINEECHO_GNU_LD ${CMAKE_CXX_COMPILER_TARGET}-ld.bfd)
  if(NOT LINEECHO_GNU_LD)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER_TARGET}-ld.bfd, which links for "
      "${CMAKE_SYSTEM_PROCESSOR}, is missing: apt-get install binutils-${CMAKE_CXX_COMPILER_TARGET}")
  endif()
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=${LINEECHO_LINKER})
set(CMAKE_MODULE_LINKER_FLAGS_INIT -fuse-ld=${LINEECHO_LINKER})
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=${LINEECHO_LINKER})
find_program(LINEECHO_QEMU ${LINEECHO_QEMU_NAME})
if(LINEECHO_QEMU AND LINEECHO_STATIC)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_QEMU}")
elseif(LINEECHO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_QEMU}" -L "${LINEECHO_SYSROOT}")
endif()
# What qemu-user needs after a -cpu model of this processor to run it at
# all (features of the model that its emulation lacks, turned off), where
# the toolchain gives it: the suite and CI run each build's models with it.
set(LINEECHO_QEMU_CPU_OPTIONS "${LINEECHO_QEMU_CPU_OPTIONS}" CACHE STRING
  "What qemu-user needs after this processor's -cpu models")
# Where GNU ld links, the strip of the same binutils: llvm-strip 14 cannot
# read the relocations GNU ld leaves in a static binary (.rela.dyn, linked
# to no symbol table).
if(LINEECHO_LINKER STREQUAL "bfd")
  find_program(CMAKE_STRIP ${CMAKE_CXX_COMPILER_TARGET}-strip)
  if(NOT CMAKE_STRIP)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER_TARGET}-strip, which strips what this toolchain "
      "builds, is missing: apt-get install binutils-${CMAKE_CXX_COMPILER_TARGET}")
  endif()
endif()
find_program(CMAKE_STRIP llvm-strip)
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "llvm-strip, which strips what this toolchain builds, is missing: apt-get install llvm")
endif()
set(CMAKE_FIND_ROOT_PATH "${LINEECHO_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
