# The test suite is a program of the build machine that runs the lineecho
# built here as a child, natively or through its emulator (qemu-user, Wine).
# It is its own CMake project (tests/), built with the build machine's
# compiler and told what to run; its tests are run by ctest in this tree.

# A cross build's tests run it under its emulator (cmake/clang-cross.cmake).
if(LINEECHO_QEMU_NAME AND NOT LINEECHO_QEMU)
  message(FATAL_ERROR "the tests run this build under ${LINEECHO_QEMU_NAME}, which is missing: "
    "apt-get install qemu-user (or configure with -DBUILD_TESTING=OFF, without the tests)")
endif()

if(CMAKE_CROSSCOMPILING)
  set(host_cxx c++)
else()
  set(host_cxx "${CMAKE_CXX_COMPILER}")
endif()
set(LINEECHO_HOST_CXX "${host_cxx}" CACHE STRING "The build machine's C++ compiler, for the test suite")

# The suite is built as lineecho is: its build type and flags, CPPFLAGS
# included where the builder has put them in CXXFLAGS as debhelper does, so
# that it is checked as the distribution builds its code. A cross build's
# suite runs on the build machine, so it gets that machine's flags, where
# the builder gives them as CXXFLAGS_FOR_BUILD and LDFLAGS_FOR_BUILD.
if(CMAKE_CROSSCOMPILING)
  set(suite_flags -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=$ENV{CXXFLAGS_FOR_BUILD} $ENV{CPPFLAGS_FOR_BUILD}"
    "-DCMAKE_EXE_LINKER_FLAGS=$ENV{LDFLAGS_FOR_BUILD}")
else()
  set(suite_flags -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}")
  foreach(config IN ITEMS DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    list(APPEND suite_flags "-DCMAKE_CXX_FLAGS_${config}=${CMAKE_CXX_FLAGS_${config}}"
      "-DCMAKE_EXE_LINKER_FLAGS_${config}=${CMAKE_EXE_LINKER_FLAGS_${config}}")
  endforeach()
endif()
# Where GoogleTest comes from is the suite's to find (tests/CMakeLists.txt),
# with the build machine's compiler; it is looked for here too, by the
# suite's own configure, so that a build without it stops now, naming the
# package, rather than part way through the build.
set(googletest_choice "")
foreach(setting IN ITEMS CMAKE_DISABLE_FIND_PACKAGE_GTest LINEECHO_GOOGLETEST_SOURCES)
  if(DEFINED ${setting})
    list(APPEND googletest_choice "-D${setting}=${${setting}}")
  endif()
endforeach()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}/tests" -B "${PROJECT_BINARY_DIR}/suite-googletest"
    -G "${CMAKE_GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
    -DCMAKE_CXX_COMPILER=${LINEECHO_HOST_CXX} ${suite_flags}
    ${googletest_choice} -DLINEECHO_FIND_GOOGLETEST_ONLY=ON
  RESULT_VARIABLE googletest_found OUTPUT_QUIET ERROR_VARIABLE googletest_error)
if(NOT googletest_found EQUAL 0)
  # The suite's own message, without where in its files it was said.
  string(REGEX REPLACE "CMake Error at [^\n]*\n" "" googletest_error "${googletest_error}")
  string(REGEX REPLACE "\n *" " " googletest_error "${googletest_error}")
  string(STRIP "${googletest_error}" googletest_error)
  message(FATAL_ERROR "The test suite cannot be built (-DBUILD_TESTING=OFF builds lineecho "
    "without it): ${googletest_error}")
endif()

set(runner_environment "")
if(WIN32)
  set(runner wine)
  # Wine keeps its Windows in a prefix of the build's own, and says nothing
  # of its own on standard error.
  set(runner_environment "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix|WINEDEBUG=-all")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # A 32-bit program runs in a 32-bit Windows, as on the oldest machines
    # it claims, with no 64-bit part to lean on (Wine would make a 64-bit
    # prefix where wine64 is installed, and run it there as 64-bit Windows
    # runs it).
    string(APPEND runner_environment "|WINEARCH=win32")
  endif()
elseif(CMAKE_CROSSCOMPILING_EMULATOR)
  set(runner qemu)
else()
  set(runner native)
endif()
# Under qemu-user lineecho runs on the oldest processor its downloads claim:
# the first of its build's "cpu" models in CMakePresets.json, with what
# qemu needs after it (LINEECHO_QEMU_CPU_OPTIONS, cmake/clang-cross.cmake).
set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
include("${CMAKE_CURRENT_LIST_DIR}/builds.cmake")
lineecho_build_field(oldest cpu)
if(runner STREQUAL "qemu" AND oldest)
  list(GET oldest 0 oldest)
  list(APPEND emulator -cpu "${oldest}${LINEECHO_QEMU_CPU_OPTIONS}")
endif()
list(JOIN emulator "|" emulator)

set(programs lineecho)
# The floor of the per-line cost, built as lineecho is (CMakeLists.txt): the
# instruction budget holds lineecho to what it adds above it.
set(floor "")
if(TARGET lineecho_floor)
  set(floor "$<TARGET_FILE:lineecho_floor>")
  list(APPEND programs lineecho_floor)
endif()

# On Windows the suite's faults come from lineecho_faults: lineecho built
# from the same sources and settings, with the fault layer of
# tests/faults/faults_win32.cpp linked in. It is never installed or packaged; the
# shipped lineecho.exe has no part of it.
set(fault_layer "")
if(WIN32)
  add_executable(lineecho_faults main.cpp glibcxx_assert.cpp io_win32.cpp tests/faults/faults_win32.cpp)
  lineecho_build_alike(lineecho_faults)
  set(fault_layer "$<TARGET_FILE:lineecho_faults>")
  # A Windows program that holds a file open for writing, deletes or
  # renames it while lineecho reads it, and says Windows' text for an error
  # (tests/faults/writer_win32.cpp): Windows checks share modes between its
  # own processes alone. The suite finds it beside
  # lineecho_faults. It needs only the DLLs that come with Windows.
  add_executable(lineecho_writer tests/faults/writer_win32.cpp)
  target_link_options(lineecho_writer PRIVATE -static)
  # Programs that make the mistakes the fault layer's guard ends
  # (tests/faults/misbehaving_win32.cpp), linked with the layer; also found
  # beside lineecho_faults. lineecho_unwrapped leaves out an import the
  # layer wraps.
  foreach(misbehaving IN ITEMS lineecho_misbehaving lineecho_unwrapped)
    add_executable(${misbehaving} tests/faults/misbehaving_win32.cpp tests/faults/faults_win32.cpp)
    target_link_options(${misbehaving} PRIVATE -static)
  endforeach()
  target_compile_definitions(lineecho_unwrapped PRIVATE LINEECHO_LEAVE_OUT_AN_IMPORT)
  list(APPEND programs lineecho_faults lineecho_writer lineecho_misbehaving lineecho_unwrapped)
endif()

set(suite_verbose "")
if(CMAKE_VERBOSE_MAKEFILE)
  set(suite_verbose --verbose)
endif()
include(ExternalProject)
ExternalProject_Add(suite
  SOURCE_DIR "${PROJECT_SOURCE_DIR}/tests"
  BINARY_DIR "${PROJECT_BINARY_DIR}/suite"
  LIST_SEPARATOR |
  CMAKE_ARGS
    -DCMAKE_CXX_COMPILER=${LINEECHO_HOST_CXX}
    ${suite_flags}
    ${googletest_choice}
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DLINEECHO_PATH=$<TARGET_FILE:lineecho>
    -DLINEECHO_FAULT_LAYER=${fault_layer}
    -DLINEECHO_FLOOR=${floor}
    -DLINEECHO_RUNNER=${runner}
    -DLINEECHO_EMULATOR=${emulator}
    -DLINEECHO_RUNNER_ENVIRONMENT=${runner_environment}
    "-DLINEECHO_WINE_INSTALL=${LINEECHO_WINE_INSTALL}"
    -DLINEECHO_BUFFER_SIZE=${LINEECHO_BUFFER_SIZE}
    -DLINEECHO_OPTIMIZED=$<NOT:$<CONFIG:Debug>>
    -DLINEECHO_ACROSS_FILES=${LINEECHO_ACROSS_FILES}
    -DLINEECHO_SANITIZED=${LINEECHO_SANITIZE}
    -DLINEECHO_STATIC=${LINEECHO_STATIC}
    -DLINEECHO_PROCESSOR=${CMAKE_SYSTEM_PROCESSOR}
  # Its compile commands are shown where lineecho's are (debhelper asks for
  # that), so that a check of the build log sees them.
  BUILD_COMMAND "${CMAKE_COMMAND}" --build <BINARY_DIR> ${suite_verbose}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  DEPENDS ${programs})
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  "${PROJECT_BINARY_DIR}/suite/CTestTestfile.cmake")
# A ctest test of this tree that cannot run here skips through the suite,
# which judges the skip against tests/expected_skips.txt as it does its
# own tests' (tests/harness/main.cpp): `COMMAND ${LINEECHO_SKIP_COMMAND}NAME
# REASON`, with SKIP_REGULAR_EXPRESSION ${LINEECHO_SKIP_MARKER}, which
# starts the line of an allowed skip, as tests/CMakeLists.txt gives it.
set(LINEECHO_SKIP_COMMAND "${PROJECT_BINARY_DIR}/suite/lineecho_tests" --skip=)
set(LINEECHO_SKIP_MARKER "lineecho-skip: ")
