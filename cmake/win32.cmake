# lineecho for 32-bit Windows, cross-built with Debian's MinGW-w64
# (g++-mingw-w64-i686), for its default processor, the Pentium Pro (i686).
# The tests run it under 32-bit Wine (wine32, of Debian's i386 architecture),
# whose launcher is wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LINEECHO_WINE_NAME wine)
set(LINEECHO_WINE_INSTALL "dpkg --add-architecture i386, apt-get update, apt-get install wine32:i386")
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake")
