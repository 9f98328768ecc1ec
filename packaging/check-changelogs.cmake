# Fails unless the newest entry of the Debian and RPM changelogs is for
# VERSION, and the RPM build file of the source tarball (lineecho.spec) builds
# VERSION and has the RPM changelog's newest entry.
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
file(STRINGS "${SOURCE_DIR}/packaging/lineecho.spec" rpm_build_version REGEX "^Version:")
if(NOT rpm_build_version MATCHES "^Version: +${VERSION}$")
  message(FATAL_ERROR "packaging/lineecho.spec says \"${rpm_build_version}\", not version ${VERSION}")
endif()
file(READ "${SOURCE_DIR}/packaging/lineecho.spec" rpm_build)
string(REGEX MATCH "\n%changelog\n([^\n]*)" rpm_build_entry "${rpm_build}")
set(rpm_build_entry "${CMAKE_MATCH_1}")
if(NOT rpm_build_entry STREQUAL rpm)
  message(FATAL_ERROR "packaging/lineecho.spec's changelog begins with \"${rpm_build_entry}\", "
    "not packaging/rpm-changelog's \"${rpm}\"")
endif()
message(STATUS "changelogs and lineecho.spec begin with ${VERSION}")
