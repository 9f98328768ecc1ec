# Fails unless the newest entry of the Debian and RPM changelogs is for
# VERSION. Run as: cmake -DVERSION=x.y.z -DSOURCE_DIR=... -P check-changelogs.cmake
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
message(STATUS "changelogs begin with ${VERSION}")
