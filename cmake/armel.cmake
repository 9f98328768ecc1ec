# lineecho for 32-bit Arm Linux, every generation from ARMv5TE on (soft
# float: lineecho does no floating point), with clang, lld and Debian's
# armel cross libraries (libc6-dev-armel-cross, libstdc++-12-dev-armel-cross,
# libgcc-12-dev-armel-cross). Debian's armhf C library would tie the binary
# to ARMv7, where the Raspberry Pi 1 and Zero (ARMv6) stop it with SIGILL;
# this one, static, runs there too, and is what the armhf package carries.
# Debian's g++-arm-linux-gnueabi would do as well, but it cannot be
# installed beside g++-multilib, which the i386 build needs. The tests run
# it under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv5te)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabi)
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
# ARMv5TE has no atomic instructions, so clang calls libatomic for them:
# the tests' replay of the simulation uses some, lineecho none, and a static
# link takes from the library only what is called.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT -latomic)
set(LINEECHO_QEMU_NAME qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake")
