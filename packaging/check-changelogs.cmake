# Fails unless the newest entry of the Debian and RPM changelogs is for
# VERSION, and the RPM build file of the source tarball builds VERSION and
# has the RPM changelog's newest entry.
# Run as: cmake -DVERSION=x.y.z -DSOURCE_DIR=... -P check-changelogs.cmake
file(STRINGS "${SOURCE_DIR}/packaging/changelog" debian LIMIT_COUNT 1)
file(STRINGS "${SOURCE_DIR}/packaging/rpm-changelog" rpm LIMIT_COUNT 1)
# file(STRINGS) escapes the semicolon of "unstable; urgency=medium".
string(REPLACE "\\;" ";" debian "${debian}")
if(NOT debian MATCHES "^lineecho \\(${VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${debian}\", not version ${VERSION}")
endif()
if(NOT rpm MATCHES " - ${VERSION}-[0-9]+$")
  message(FATAL_ERROR "packaging/rpm-changelog begins with \"${rpm}\", not version ${VERSION}")
endif()
# The RPM build file is the one file of packaging/ named for the program,
# under the extension that rpmbuild -ta looks for in a tarball.
file(GLOB rpm_build_file RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/packaging/lineecho.*")
list(LENGTH rpm_build_file files)
if(NOT files EQUAL 1)
  message(FATAL_ERROR "packaging/ should hold one RPM build file, packaging/lineecho.*, "
    "and holds ${files}: ${rpm_build_file}")
endif()
file(STRINGS "${SOURCE_DIR}/${rpm_build_file}" rpm_build_version REGEX "^Version:")
if(NOT rpm_build_version MATCHES "^Version: +${VERSION}$")
  message(FATAL_ERROR "${rpm_build_file} says \"${rpm_build_version}\", not version ${VERSION}")
endif()
file(READ "${SOURCE_DIR}/${rpm_build_file}" rpm_build)
string(REGEX MATCH "\n%changelog\n([^\n]*)" rpm_build_entry "${rpm_build}")
set(rpm_build_entry "${CMAKE_MATCH_1}")
if(NOT rpm_build_entry STREQUAL rpm)
  message(FATAL_ERROR "${rpm_build_file}'s changelog begins with \"${rpm_build_entry}\", "
    "not packaging/rpm-changelog's \"${rpm}\"")
endif()
message(STATUS "the changelogs and ${rpm_build_file} begin with ${VERSION}")
