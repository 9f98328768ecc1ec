# lineecho for 64-bit little-endian POWER Linux (POWER8 and later, Debian's
# ppc64el), with clang, lld and Debian's ppc64el cross libraries
# (libc6-dev-ppc64el-cross, libstdc++-12-dev-ppc64el-cross,
# libgcc-12-dev-ppc64el-cross). The tests run it under qemu-user, on POWER8.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_CXX_COMPILER_TARGET powerpc64le-linux-gnu)
set(LINEECHO_QEMU_NAME qemu-ppc64le)
include("${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake")
