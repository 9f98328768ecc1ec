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

set(runner_environment "")
if(WIN32)
  set(runner wine)
  # Wine keeps its Windows in a prefix of the build's own, and says nothing
  # of its own on standard error.
  set(runner_environment "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix|WINEDEBUG=-all")
elseif(CMAKE_CROSSCOMPILING_EMULATOR)
  set(runner qemu)
else()
  set(runner native)
endif()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" emulator)

# On Windows the suite's faults come from lineecho_faults: lineecho built
# from the same sources and settings, with the fault layer of
# tests/faults/faults_win32.cpp linked in. It is never installed or packaged; the
# shipped lineecho.exe has no part of it.
set(fault_layer "")
set(programs lineecho)
if(WIN32)
  add_executable(lineecho_faults main.cpp io_win32.cpp tests/faults/faults_win32.cpp)
  target_link_libraries(lineecho_faults PRIVATE lineecho_hardening)
  foreach(property IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS
      POSITION_INDEPENDENT_CODE INTERPROCEDURAL_OPTIMIZATION_RELEASE)
    get_target_property(value lineecho ${property})
    if(value)
      set_property(TARGET lineecho_faults PROPERTY ${property} "${value}")
    endif()
  endforeach()
  set(fault_layer "$<TARGET_FILE:lineecho_faults>")
  list(APPEND programs lineecho_faults)
endif()

include(ExternalProject)
ExternalProject_Add(suite
  SOURCE_DIR "${PROJECT_SOURCE_DIR}/tests"
  BINARY_DIR "${PROJECT_BINARY_DIR}/suite"
  LIST_SEPARATOR |
  CMAKE_ARGS
    -DCMAKE_CXX_COMPILER=${LINEECHO_HOST_CXX}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DLINEECHO_PATH=$<TARGET_FILE:lineecho>
    -DLINEECHO_FAULT_LAYER=${fault_layer}
    -DLINEECHO_RUNNER=${runner}
    -DLINEECHO_EMULATOR=${emulator}
    -DLINEECHO_RUNNER_ENVIRONMENT=${runner_environment}
    -DLINEECHO_BUFFER_SIZE=${LINEECHO_BUFFER_SIZE}
    -DLINEECHO_OPTIMIZED=$<NOT:$<CONFIG:Debug>>
    -DLINEECHO_SANITIZED=${LINEECHO_SANITIZE}
    -DLINEECHO_STATIC=${LINEECHO_STATIC}
    -DLINEECHO_PROCESSOR=${CMAKE_SYSTEM_PROCESSOR}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  DEPENDS ${programs})
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  "${PROJECT_BINARY_DIR}/suite/CTestTestfile.cmake")
