# Fails when main.cpp's or io_posix.cpp's objects (OBJECTS, |-separated) call
# a function that may reach the system and is not among WRAPPED: such a call
# would go to the real system in the middle of a simulated run. A new name
# goes to WRAPPED (and simulation.cpp) if it makes a system call, or to the
# harmless ones here if it does not. NM is the compiler's own, which reads
# objects of intermediate code (-flto) too.
cmake_policy(VERSION 3.25)
# abort ends the run: glibcxx_assert.cpp calls it when one of libstdc++'s
# checks fails (in a build with _GLIBCXX_ASSERTIONS), which is a finding as
# it stands.
# .TOC. is 64-bit POWER's table of contents, and _gp_disp 32-bit MIPS's
# global pointer, which the linker makes, as _GLOBAL_OFFSET_TABLE_ is
# elsewhere.
set(harmless
  memchr memcpy memmove memset strlen strerror __errno_location abort
  __memcpy_chk __memmove_chk __memset_chk __stack_chk_fail __stack_chk_fail_local
  __stack_chk_guard _GLOBAL_OFFSET_TABLE_ .TOC. _gp_disp __gxx_personality_v0 _Unwind_Resume
  __cxa_begin_catch __cxa_end_cleanup _ZSt9terminatev _ZTVN10__cxxabiv120__function_type_infoE
  __gcc_personality_v0)
string(REPLACE "|" ";" objects "${OBJECTS}")
# What one object calls and another defines stays in the product.
set(defined "")
foreach(object IN LISTS objects)
  execute_process(COMMAND "${NM}" --defined-only --format=just-symbols "${object}"
    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" symbols "${symbols}")
  list(APPEND defined ${symbols})
endforeach()
set(unknown "")
foreach(object IN LISTS objects)
  execute_process(COMMAND "${NM}" --undefined-only --format=just-symbols "${object}"
    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" symbols "${symbols}")
  foreach(symbol IN LISTS symbols)
    # lineecho's own, the sanitizers' and the fuzzer's (with the bounds the
    # linker gives their sections), and 32-bit Arm's run-time helpers (its
    # unwinder, division, memory copies).
    if(symbol STREQUAL "" OR symbol IN_LIST WRAPPED OR symbol IN_LIST harmless
        OR symbol IN_LIST defined
        OR symbol MATCHES "^_ZN?K?8lineecho"
        OR symbol MATCHES "^__(asan|ubsan|sanitizer|sancov)_|^__(start|stop)_(__sancov_|asan_globals$)"
        OR symbol MATCHES "^__aeabi_")
      continue()
    endif()
    list(APPEND unknown "${symbol}")
  endforeach()
endforeach()
if(unknown)
  list(REMOVE_DUPLICATES unknown)
  list(JOIN unknown ", " unknown)
  message(FATAL_ERROR "main.cpp or io_posix.cpp calls ${unknown}, which the simulation does "
    "not wrap: add each to `wrapped` in tests/simulation/CMakeLists.txt and to simulation.cpp "
    "if it reaches the system, or to the harmless ones in check_calls.cmake if it does not")
endif()
