# Run by CPack on the staged files before it builds the Debian package:
# Debian policy wants manual pages and the changelog compressed with gzip -9n.
file(GLOB_RECURSE staged_manuals "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/lineecho.1")
foreach(manual IN LISTS staged_manuals)
  execute_process(COMMAND gzip -9nf "${manual}" COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(man_dir "${manual}" DIRECTORY)
  get_filename_component(share_dir "${man_dir}/../.." ABSOLUTE)
  set(doc_dir "${share_dir}/doc/lineecho")
  file(COPY "${CPACK_LINEECHO_SOURCE_DIR}/packaging/changelog" DESTINATION "${doc_dir}")
  execute_process(COMMAND gzip -9nf "${doc_dir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT staged_manuals)
  message(FATAL_ERROR "no staged manual page under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
