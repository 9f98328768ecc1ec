# lineecho_hardening: what distributions build their binaries with, for
# lineecho itself (the tests' own code goes without). Linked by the lineecho
# target; empty where LINEECHO_HARDEN is off, under the sanitizers, on
# Windows, and for compilers that are not gcc or clang.
add_library(lineecho_hardening INTERFACE)
set(LINEECHO_PIE OFF)
if(NOT LINEECHO_HARDEN OR LINEECHO_SANITIZE OR WIN32 OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

include(CheckPIESupported)
check_pie_supported()
set(LINEECHO_PIE ON)
target_compile_options(lineecho_hardening INTERFACE -fstack-protector-strong)
# Fortified calls need the optimizer; a Debug build goes without them. A
# level the builder's flags set (-D_FORTIFY_SOURCE=2, -Wp,-D_FORTIFY_SOURCE=3,
# or -U_FORTIFY_SOURCE for none), as distributions' do, is theirs to choose
# and is kept; level 3 only where they set none.
if(NOT builder_flags MATCHES "_FORTIFY_SOURCE")
  target_compile_options(lineecho_hardening INTERFACE
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
endif()
# Control-flow protection exists for x86 only, and clang 14 has stack clash
# protection for x86 only.
set(x86 "$<BOOL:$<FILTER:${CMAKE_SYSTEM_PROCESSOR},INCLUDE,^(x86_64|AMD64|i.86)$>>")
target_compile_options(lineecho_hardening INTERFACE
  "$<$<OR:$<CXX_COMPILER_ID:GNU>,${x86}>:-fstack-clash-protection>"
  "$<${x86}:-fcf-protection>")
target_link_options(lineecho_hardening INTERFACE -Wl,-z,relro,-z,now)
