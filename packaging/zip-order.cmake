# Run by CPack after it has made its packages: each zip among them is made
# again from its own files, so that it holds nothing of the builder's but
# those files' bytes, names, modes and times (staging.cmake's
# SOURCE_DATE_EPOCH). CPack's ZIP takes the files in the order the file
# system lists them, which differs from one file system, or one copy of the
# tree, to another, and stamps each with the builder's user and group ids.
# zip -X leaves the ids out, the entries go in the byte order of their names,
# and each entry's DOS time, which is local time, is written in UTC.
find_program(zip_program zip)
if(NOT zip_program)
  message(FATAL_ERROR "a zip is made again in order by zip, which is missing: apt-get install zip")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  set(unpacked "${CPACK_TOPLEVEL_DIRECTORY}/zip-order")
  file(REMOVE_RECURSE "${unpacked}")
  file(MAKE_DIRECTORY "${unpacked}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${package}" WORKING_DIRECTORY "${unpacked}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${unpacked}" "${unpacked}/*")
  if(NOT entries)
    message(FATAL_ERROR "${package}: no files in it")
  endif()
  list(SORT entries)
  file(REMOVE "${package}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC0 "${zip_program}" -q -X -D -9 "${package}" -- ${entries}
    WORKING_DIRECTORY "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${unpacked}")
endforeach()
