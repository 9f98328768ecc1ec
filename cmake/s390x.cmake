# lineecho for IBM Z Linux (64-bit, big-endian; Debian's s390x), with clang
# and Debian's s390x cross libraries (libc6-dev-s390x-cross,
# libstdc++-12-dev-s390x-cross, libgcc-12-dev-s390x-cross). lld has no
# SystemZ, so it links with GNU ld (binutils-s390x-linux-gnu), which clang
# runs. The tests run it under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER_TARGET s390x-linux-gnu)
set(LINEECHO_QEMU_NAME qemu-s390x)
# Debian's s390x is built for z196 and later (its gcc's --with-arch=z196,
# clang's default there too), which CMakePresets.json gives as qemu's
# z196-base model. qemu-user runs that model only without the features its
# emulation lacks (cryptographic functions, decimal and hexadecimal floating
# point, system facilities), which neither lineecho nor its C library uses.
set(LINEECHO_QEMU_CPU_OPTIONS "")
foreach(feature IN ITEMS klmd-sha-1 kimd-sha-1 km-tdea-192 km-tdea-128 km-dea kmc-tdea-192
    kmc-tdea-128 kmc-dea kmac-tdea-192 kmac-tdea-128 kmac-dea dateh2 cmpsceh pfpo dfphp dfp
    emon parseh hfpue hfpm nonqks csske asnlxr tods)
  string(APPEND LINEECHO_QEMU_CPU_OPTIONS ",${feature}=off")
endforeach()
set(LINEECHO_LINKER bfd)
include("${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake")
