# Run by CPack on the staged files before it builds each package: Debian and
# RPM distributions alike want manual pages compressed with gzip -9n (no name
# or time inside, so the bytes do not change from build to build). Both
# packages carry the copyright file (the Debian packaging's, in Debian's
# format), which cmake --install leaves to each distribution's packaging,
# and the documents every download holds (packaging/docs), as they are, in
# the folders they are in at the top of the tree, so that the links between
# them hold.
# The Debian package also carries the changelog made from NEWS.md
# (cmake/packaging.cmake), compressed the same way, and, for a static
# binary, lintian's override for it; the RPM has its changelog in its
# header. The Windows zip has no manual page.
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
  file(GLOB_RECURSE staged_manuals "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/lineecho.1")
  if(NOT staged_manuals)
    message(FATAL_ERROR "no staged manual page under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
endif()
foreach(manual IN LISTS staged_manuals)
  execute_process(COMMAND gzip -9nf "${manual}" COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(man_dir "${manual}" DIRECTORY)
  get_filename_component(share_dir "${man_dir}/../.." ABSOLUTE)
  set(doc_dir "${share_dir}/doc/lineecho")
  # Copied files get the mode of installed ones, not their source's, which
  # depends on the umask of whoever checked it out.
  file(COPY "${CPACK_LINEECHO_SOURCE_DIR}/packaging/debian/copyright" DESTINATION "${doc_dir}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  foreach(doc IN LISTS CPACK_LINEECHO_DOCS)
    get_filename_component(folder "${doc}" DIRECTORY)
    file(COPY "${CPACK_LINEECHO_SOURCE_DIR}/${doc}" DESTINATION "${doc_dir}/${folder}"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  if(CPACK_GENERATOR STREQUAL "DEB")
    file(COPY "${CPACK_LINEECHO_DEBIAN_CHANGELOG}" DESTINATION "${doc_dir}"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    execute_process(COMMAND gzip -9nf "${doc_dir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
    if(CPACK_LINEECHO_STATIC)
      set(overrides "${share_dir}/lintian/overrides")
      file(COPY "${CPACK_LINEECHO_SOURCE_DIR}/packaging/lintian-overrides" DESTINATION "${overrides}"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(RENAME "${overrides}/lintian-overrides" "${overrides}/lineecho")
    endif()
  endif()
endforeach()

# Every staged file gets the time SOURCE_DATE_EPOCH gives, so the packages do
# not depend on when the sources were checked out or built.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
    COMMAND_ERROR_IS_FATAL ANY)
endif()
