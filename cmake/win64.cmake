# lineecho for 64-bit Windows, cross-built with Debian's MinGW-w64
# (g++-mingw-w64-x86-64). The tests run it under Wine (wine64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LINEECHO_WINE_NAME wine64 wine)
set(LINEECHO_WINE_INSTALL "apt-get install wine64")
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake")
