# The language and the warnings of every part of lineecho's build: the
# program (CMakeLists.txt), its test suite (tests/) and its simulation
# (tests/simulation/), which are projects of their own too and include this
# file when built alone.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
add_compile_options(
  "$<$<OR:$<CXX_COMPILER_ID:GNU>,$<CXX_COMPILER_ID:Clang>>:-Wall;-Wextra;-Wpedantic;-Wconversion;-Wshadow>")
if(NOT WIN32)
  # Files past 2 GiB on 32-bit systems too: off_t and the file calls are
  # 64-bit wherever the C library offers both.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()
