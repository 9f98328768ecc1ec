# lineecho for 64-bit RISC-V Linux (RV64GC, Debian's riscv64), with clang,
# lld and Debian's riscv64 cross libraries (libc6-dev-riscv64-cross,
# libstdc++-12-dev-riscv64-cross, libgcc-12-dev-riscv64-cross). It links
# with GNU ld (binutils-riscv64-linux-gnu), which clang runs: the C
# library's start files need linker relaxation, which lld 14 lacks. The
# tests run it under qemu-user, on the RV64GC that Debian's port is built
# for.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CXX_COMPILER_TARGET riscv64-linux-gnu)
set(LINEECHO_QEMU_NAME qemu-riscv64)
set(LINEECHO_LINKER bfd)
include("${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake")
