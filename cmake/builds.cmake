# The list of builds has one source: CMakePresets.json. Each configure
# preset carries "vendor": {"lineecho": {...}}, with
#   workflow   true where CI runs the preset's workflow (release is run by
#              `make test`, the coverage ones by `make coverage`)
#   dist       what `make dist` ships of it: "tar" (the static binary's
#              lineecho-VERSION-PROCESSOR-linux.tar.gz), "deb", "rpm", "zip"
#   processor  its processor, as CMAKE_SYSTEM_PROCESSOR and the tarball's
#              name give it
#   deb, rpm   what Debian and RPM call that processor; "deb" may be a
#              list, one .deb of the one binary for each (32-bit Arm's
#              binary serves both armel and armhf)
#   kernel     the oldest Linux its static binary's ELF ABI note allows
#   static     "pie" for a static PIE, "plain" for a plain static binary
#   cpu        the oldest processor its downloads claim, as qemu-user's
#              -cpu model, or a list of them, oldest first where one
#              download claims less than another (PLATFORMS.md's download table
#              names each download's): CI runs the binary on each, and
#              the suite of a build that runs under qemu on the first
# Adding a build is adding its presets there; CI (.ci/), packaging/dist and
# the packages (cmake/packaging.cmake) read it from there. A configure
# preset that is not hidden and has no such object is refused, so that no
# build is left out of CI unsaid.
#
# Run as a script (cmake -P cmake/builds.cmake), it prints one line for each
# configure preset that has that object, its fields in this order, "-" for
# one not given, a list joined with commas:
#   NAME WORKFLOW DIST PROCESSOR DEB RPM KERNEL STATIC CPU
# Included, it defines lineecho_builds(VARIABLE), which sets VARIABLE to the
# same lines as a list, and lineecho_build_field(VARIABLE FIELD), which sets
# VARIABLE to FIELD (a list where the field is one) of the build for the
# processor this one is for (CMAKE_SYSTEM_PROCESSOR), or to "" where no
# build for it gives one.

set(lineecho_build_fields workflow dist processor deb rpm kernel static cpu)

function(lineecho_builds variable)
  get_filename_component(source_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  file(READ "${source_dir}/CMakePresets.json" presets)
  string(JSON count LENGTH "${presets}" configurePresets)
  set(lines "")
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON name GET "${presets}" configurePresets ${index} name)
    string(JSON build ERROR_VARIABLE none GET "${presets}" configurePresets ${index} vendor lineecho)
    string(JSON hidden ERROR_VARIABLE shown GET "${presets}" configurePresets ${index} hidden)
    if(none AND (shown OR NOT hidden))
      message(FATAL_ERROR "CMakePresets.json: the configure preset ${name} has no "
        "\"vendor\": {\"lineecho\": {...}}, which says whether CI runs it and what a release ships of it")
    elseif(none)
      continue()
    endif()
    set(line "${name}")
    foreach(field IN LISTS lineecho_build_fields)
      string(JSON type ERROR_VARIABLE none TYPE "${build}" ${field})
      if(none)
        set(value -)
      elseif(type STREQUAL "ARRAY")
        string(JSON length LENGTH "${build}" ${field})
        set(value "")
        if(length GREATER 0)
          math(EXPR end "${length} - 1")
          foreach(item RANGE ${end})
            string(JSON word GET "${build}" ${field} ${item})
            list(APPEND value "${word}")
          endforeach()
        endif()
        list(JOIN value "," value)
      elseif(type STREQUAL "BOOLEAN")
        string(JSON value GET "${build}" ${field})
        if(value)
          set(value true)
        else()
          set(value false)
        endif()
      else()
        string(JSON value GET "${build}" ${field})
      endif()
      if(value STREQUAL "")
        set(value -)
      endif()
      string(APPEND line " ${value}")
    endforeach()
    list(APPEND lines "${line}")
  endforeach()
  set(${variable} "${lines}" PARENT_SCOPE)
endfunction()

function(lineecho_build_field variable field)
  lineecho_builds(builds)
  list(FIND lineecho_build_fields ${field} index)
  math(EXPR index "${index} + 1")
  set(value "")
  foreach(build IN LISTS builds)
    string(REPLACE " " ";" build "${build}")
    list(GET build 3 processor)
    list(GET build ${index} found)
    if(processor STREQUAL CMAKE_SYSTEM_PROCESSOR AND NOT found STREQUAL "-")
      string(REPLACE "," ";" value "${found}")
    endif()
  endforeach()
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  lineecho_builds(builds)
  list(JOIN builds "\n" table)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${table}" COMMAND_ERROR_IS_FATAL ANY)
endif()
