# lineecho for 32-bit Arm Linux (ARMv7, hard float: Raspberry Pi OS on a
# Pi 2 or later), with clang, lld and Debian's armhf cross libraries
# (libc6-dev-armhf-cross, libstdc++-12-dev-armhf-cross,
# libgcc-12-dev-armhf-cross). Debian's g++-arm-linux-gnueabihf would do as
# well, but it cannot be installed beside g++-multilib, which the i386 build
# needs. The tests run it under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
set(LINEECHO_SYSROOT /usr/arm-linux-gnueabihf)
set(LINEECHO_QEMU_NAME qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake")
