# lineecho for 64-bit Windows, cross-built with Debian's MinGW-w64
# (g++-mingw-w64-x86-64). The tests run it under Wine (wine64), whose
# launcher Debian keeps outside PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Now and then Wine 8 fails to start a program ("failed to map the shared
# user data", c0000018) when the randomized address space puts something
# where it wants that page; setarch -R runs it without the randomization.
find_program(LINEECHO_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(LINEECHO_SETARCH setarch)
if(LINEECHO_WINE AND LINEECHO_SETARCH)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_SETARCH}" x86_64 -R "${LINEECHO_WINE}")
elseif(LINEECHO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LINEECHO_WINE}")
endif()
