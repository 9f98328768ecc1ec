# lineecho for 64-bit little-endian MIPS Linux (the n64 ABI on MIPS64
# Release 2, Debian's mips64el), with clang, lld and Debian's mips64el cross
# libraries (libc6-dev-mips64el-cross, libstdc++-12-dev-mips64el-cross,
# libgcc-12-dev-mips64el-cross). The tests run it under qemu-user, on the
# 5KEf, the oldest MIPS64 Release 2 processor qemu has (Debian's gcc for
# the port builds for mips64r2, as clang does).
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(CMAKE_CXX_COMPILER_TARGET mips64el-linux-gnuabi64)
set(LINEECHO_QEMU_NAME qemu-mips64el)
include("${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake")
