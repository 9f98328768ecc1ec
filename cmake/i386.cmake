# lineecho for 32-bit x86 Linux, with the host's g++ and Debian's
# g++-multilib. The binaries run here natively; the test suite itself stays a
# host program that runs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
# The oldest processor its downloads claim is the Pentium Pro (i686), for
# which qemu has no model of its own: the Pentium II's, less the MMX that
# the Pentium II added (CMakePresets.json's "cpu" and this, which PLATFORMS.md
# gives as written).
set(LINEECHO_QEMU_CPU_OPTIONS ",-mmx" CACHE STRING "What qemu-user needs after this processor's -cpu models")
