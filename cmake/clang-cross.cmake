# What the clang cross toolchains share: lld, Debian's cross libraries under
# LINEECHO_SYSROOT, and qemu-user (LINEECHO_QEMU_NAME) to run what they
# build. A static lineecho needs no libraries to run, so qemu is given none.
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)
find_program(LINEECHO_QEMU ${LINEECHO_QEMU_NAME} REQUIRED)
if(LINEECHO_STATIC)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_QEMU}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_QEMU}" -L "${LINEECHO_SYSROOT}")
endif()
find_program(CMAKE_STRIP llvm-strip)
set(CMAKE_FIND_ROOT_PATH "${LINEECHO_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
