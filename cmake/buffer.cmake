# lineecho's buffer size where a build does not choose another:
# LINEECHO_DEFAULT_BUFFER_SIZE, read from main.cpp, which holds the number
# alone, so that the program built without CMake has the same. The build,
# the suite, the simulation and the manual page take it from here.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../main.cpp" LINEECHO_DEFAULT_BUFFER_SIZE
  REGEX "^#define LINEECHO_BUFFER_SIZE [0-9]+$")
string(REGEX MATCH "[0-9]+$" LINEECHO_DEFAULT_BUFFER_SIZE "${LINEECHO_DEFAULT_BUFFER_SIZE}")
if(NOT LINEECHO_DEFAULT_BUFFER_SIZE)
  message(FATAL_ERROR "main.cpp has no line \"#define LINEECHO_BUFFER_SIZE <bytes>\"")
endif()

# The buffer's size as the manual page says it, for its build:
# LINEECHO_BUFFER_SIZE_TEXT, the bytes with their thousands separated
# ("131,072 bytes"), and where they are whole KiB, those too ("131,072
# bytes (128 KiB)"), in roff. lineecho_buffer_size_text(SIZE).
function(lineecho_buffer_size_text size)
  set(grouped "${size}")
  while(grouped MATCHES "^([0-9]+)([0-9][0-9][0-9])(,.*)?$")
    set(grouped "${CMAKE_MATCH_1},${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
  endwhile()
  if(size EQUAL 1)
    set(text "1 byte")
  else()
    set(text "${grouped} bytes")
  endif()
  math(EXPR kib "${size} / 1024")
  math(EXPR rest "${size} % 1024")
  if(kib GREATER 0 AND rest EQUAL 0)
    string(APPEND text " (${kib}\\~KiB)")
  endif()
  set(LINEECHO_BUFFER_SIZE_TEXT "${text}" PARENT_SCOPE)
endfunction()
