# lineecho for 64-bit Arm Linux, with clang, lld and Debian's arm64 cross
# libraries (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross,
# libgcc-12-dev-arm64-cross). The tests run it under qemu-user: a dynamic
# build with the cross C library as its root, a static one with none.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(LINEECHO_QEMU_NAME qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake")
