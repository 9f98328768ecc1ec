# What the Windows builds share: Debian's MinGW-w64 for the processor that
# the toolchain file including this one sets (CMAKE_SYSTEM_PROCESSOR, as
# the compiler's triple begins: x86_64 or i686), and Wine to run what it
# builds: the launcher LINEECHO_WINE_NAME (wine64, or wine32's wine), which
# Debian keeps outside PATH, installed as LINEECHO_WINE_INSTALL says. Only
# the tests run Wine: the suite (tests/CMakeLists.txt) requires it, so a
# build without them (make dist) needs none.
set(CMAKE_SYSTEM_NAME Windows)
set(mingw_triple ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Now and then Wine 8 fails to start a program ("failed to map the shared
# user data", c0000018) when the randomized address space puts something
# where it wants that page; setarch -R runs it without the randomization.
find_program(LINEECHO_WINE NAMES ${LINEECHO_WINE_NAME} PATHS /usr/lib/wine)
find_program(LINEECHO_SETARCH setarch)
if(LINEECHO_WINE AND LINEECHO_SETARCH)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_SETARCH}" ${CMAKE_SYSTEM_PROCESSOR} -R "${LINEECHO_WINE}")
elseif(LINEECHO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_WINE}")
endif()
