# What `cmake --install` puts where, and the packages CPack makes of it
# (packaging/dist makes every one of a release): on Windows a zip
# (lineecho-<version>-win64.zip, or -win32.zip for 32-bit Windows) that
# unpacks into a folder of its own name, with the program, its manual page
# and the documents every download holds (packaging/docs); elsewhere the
# program and its manual page, which a distribution's packaging takes as
# they are, and a .deb and an .rpm of them to which packaging/staging.cmake
# adds those documents and the copyright file (Debian's format: a
# distribution's packaging has its own), whose dependency on the C library
# is read off the binary. With SOURCE_DATE_EPOCH set (make package sets it
# to the last commit's time), two builds of one commit give the same bytes,
# whatever the builder's time zone, user or file system, and under make
# package's and make dist's umask whatever the builder's.
include(GNUInstallDirs)
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/docs" lineecho_docs)
if(WIN32)
  install(TARGETS lineecho RUNTIME DESTINATION .)
  install(FILES "${PROJECT_BINARY_DIR}/lineecho.1" DESTINATION .)
  foreach(doc IN LISTS lineecho_docs)
    get_filename_component(doc_dir "${doc}" DIRECTORY)
    install(FILES "${doc}" DESTINATION "./${doc_dir}")
  endforeach()
  set(CPACK_GENERATOR ZIP)
  # win64 or win32, as Windows names its two x86 kinds of program.
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(CPACK_SYSTEM_NAME win${bits})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS lineecho RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${PROJECT_BINARY_DIR}/lineecho.1" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_LINEECHO_DOCS "${lineecho_docs}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/staging.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/zip-order.cmake")

set(CPACK_PACKAGE_VENDOR "The lineecho developers")
set(CPACK_PACKAGE_CONTACT "The lineecho developers <lineecho@example.org>")
# The summary and description are packaging/description's.
include("${PROJECT_SOURCE_DIR}/packaging/changelogs.cmake")
lineecho_description("${PROJECT_SOURCE_DIR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${lineecho_summary}")
set(CPACK_PACKAGE_DESCRIPTION "${lineecho_description}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/packaging/description" "${PROJECT_SOURCE_DIR}/packaging/docs")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package is for the processor lineecho was built for, cross builds
# included; Debian and RPM name them each their own way, as the builds'
# list in CMakePresets.json says (cmake/builds.cmake). Where Debian has more
# than one name for what the binary runs on, the first is the package's
# here; make dist makes one of each, naming the others to cpack with -D.
include("${CMAKE_CURRENT_LIST_DIR}/builds.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CMakePresets.json")
lineecho_build_field(debian deb)
lineecho_build_field(rpm rpm)
if(debian)
  list(GET debian 0 CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
endif()
if(rpm)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm})
endif()
if(LINEECHO_STATIC)
  # A static binary needs no library, so the packages depend on none: they
  # install on old releases too, as far back as the kernel its C library
  # needs (PLATFORMS.md).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_RPM_PACKAGE_AUTOREQ OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_RPM_PACKAGE_AUTOREQ ON)
endif()
set(CPACK_LINEECHO_STATIC ${LINEECHO_STATIC})
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_PACKAGE_URL "https://lineecho.example.org/")
set(CPACK_RPM_PACKAGE_SUMMARY "${lineecho_rpm_summary}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The manual page directories belong to the system, not to this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
# The packages' changelogs are made from NEWS.md, which makes the configure
# stop unless its newest release is this version (packaging/changelogs.cmake).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/NEWS.md")
lineecho_changelogs("${PROJECT_SOURCE_DIR}/NEWS.md" "${PROJECT_VERSION}"
  "${PROJECT_BINARY_DIR}/packaging/changelog" "${PROJECT_BINARY_DIR}/packaging/rpm-changelog")
set(CPACK_LINEECHO_DEBIAN_CHANGELOG "${PROJECT_BINARY_DIR}/packaging/changelog")
set(CPACK_RPM_CHANGELOG_FILE "${PROJECT_BINARY_DIR}/packaging/rpm-changelog")
# rpmbuild stamps files and the package with the build's time and host;
# these take SOURCE_DATE_EPOCH and a fixed name instead. After its install
# step rpmbuild also rewrites the staged files with scripts of its own
# (__os_install_post), which differ from one distribution's rpm to another's:
# Debian's runs brp-strip-comment-note, which takes .comment out of every
# binary the host's objdump can read (the x86_64 and i686 ones, not the arm
# ones). Some distributions' rpm also split debugging data off the binary
# into a -debuginfo package; the binary is stripped already, so there is
# none. With neither, the RPM carries the staged files as they are: the very
# binary of the .deb and of the tarball.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none
%define __os_install_post %{nil}
%define debug_package %{nil}")
set(CPACK_LINEECHO_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
include(CPack)
