# lineecho's buffer size where a build does not choose another:
# LINEECHO_DEFAULT_BUFFER_SIZE, read from main.cpp, which holds the number
# alone, so that the program built without CMake has the same. The build,
# the suite and the simulation take it from here.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../main.cpp" LINEECHO_DEFAULT_BUFFER_SIZE
  REGEX "^#define LINEECHO_BUFFER_SIZE [0-9]+$")
string(REGEX MATCH "[0-9]+$" LINEECHO_DEFAULT_BUFFER_SIZE "${LINEECHO_DEFAULT_BUFFER_SIZE}")
if(NOT LINEECHO_DEFAULT_BUFFER_SIZE)
  message(FATAL_ERROR "main.cpp has no line \"#define LINEECHO_BUFFER_SIZE <bytes>\"")
endif()
