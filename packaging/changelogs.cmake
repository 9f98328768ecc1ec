# The packages' changelogs, made from NEWS.md, the one changelog: each of
# its releases ("## VERSION (YYYY-MM-DD)", newest first; "## Unreleased"
# is not one) is an entry of the Debian changelog and of the RPM one, each
# paragraph and each "- " item of it one item there. Making them fails
# unless NEWS.md's newest release is VERSION, the version being built:
# a version changed in CMakeLists.txt alone, or a release written in
# NEWS.md alone, stops the build here. The package's summary and
# description are packaging/description's, its one home: its first line is
# the summary, the lines after it the description.
#
# Included (cmake/packaging.cmake), it gives lineecho_changelogs(NEWS
# VERSION DEBIAN RPM), which writes the Debian changelog to the file DEBIAN
# and the RPM changelog to RPM, and lineecho_description(SOURCE_DIR), which
# sets lineecho_summary, lineecho_rpm_summary (capitalized, as RPM's
# summaries are) and lineecho_description. Run as a script, for the source
# tarball (packaging/dist), it writes them, the RPM build file and Debian's
# control file:
#   cmake -DVERSION=x.y.z -DSOURCE_DIR=... -DOUT=DIRECTORY -P changelogs.cmake
# writes DIRECTORY/changelog (Debian's), DIRECTORY/rpm-changelog,
# DIRECTORY/control (from packaging/debian/control.in) and the RPM build
# file that rpmbuild -ta finds in the tarball: the one template of
# packaging/ named for the program (packaging/lineecho.*.in) with the
# version, the summary, the description and the RPM changelog, named as the
# template less its ".in".
cmake_policy(VERSION 3.25)

set(lineecho_changelog_author "The lineecho developers <lineecho@example.org>")

# The day of the week, 0 for Sunday, of the date YEAR-MONTH-DAY
# (Sakamoto's method): lineecho_weekday(OUTPUT YEAR MONTH DAY).
function(lineecho_weekday output year month day)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR weekday "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(${output} ${weekday} PARENT_SCOPE)
endfunction()

function(lineecho_description source_dir)
  file(STRINGS "${source_dir}/packaging/description" lines ENCODING UTF-8)
  list(POP_FRONT lines summary)
  list(JOIN lines "\n" description)
  string(SUBSTRING "${summary}" 0 1 first)
  string(TOUPPER "${first}" first)
  string(SUBSTRING "${summary}" 1 -1 rest)
  set(lineecho_summary "${summary}" PARENT_SCOPE)
  set(lineecho_rpm_summary "${first}${rest}" PARENT_SCOPE)
  set(lineecho_description "${description}" PARENT_SCOPE)
endfunction()

function(lineecho_changelogs news version debian_file rpm_file)
  file(STRINGS "${news}" lines ENCODING UTF-8)
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(debian "")
  set(rpm "")
  set(releases "")
  # Whether a release's entry is open, and an item of it.
  set(in_release OFF)
  set(item_open OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      if(in_release)
        string(APPEND debian "\n -- ${lineecho_changelog_author}  ${debian_date}\n")
      endif()
      set(in_release OFF)
      set(item_open OFF)
      if(line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
        set(release ${CMAKE_MATCH_1})
        set(year ${CMAKE_MATCH_2})
        # Without their leading zeros, for math() and list(GET).
        math(EXPR month "1${CMAKE_MATCH_3} - 100")
        math(EXPR day "1${CMAKE_MATCH_4} - 100")
        lineecho_weekday(weekday ${year} ${month} ${day})
        list(GET weekdays ${weekday} weekday_name)
        math(EXPR month_index "${month} - 1")
        list(GET months ${month_index} month_name)
        set(day_padded ${CMAKE_MATCH_4})
        set(debian_date "${weekday_name}, ${day_padded} ${month_name} ${year} 12:00:00 +0000")
        if(releases)
          string(APPEND debian "\n")
          string(APPEND rpm "\n")
        endif()
        list(APPEND releases ${release})
        string(APPEND debian "lineecho (${release}) unstable; urgency=medium\n\n")
        string(APPEND rpm "* ${weekday_name} ${month_name} ${day_padded} ${year} ${lineecho_changelog_author} - ${release}-1\n")
        set(in_release ON)
      elseif(NOT line STREQUAL "## Unreleased")
        message(FATAL_ERROR "NEWS.md: \"${line}\" is neither \"## Unreleased\" nor a release, "
          "\"## VERSION (YYYY-MM-DD)\"")
      endif()
      continue()
    endif()
    if(NOT in_release)
      continue()
    endif()
    # The text as a changelog has it: no Markdown code quotes, and the
    # semicolons that file(STRINGS) escapes as they were.
    string(REPLACE "`" "" text "${line}")
    string(REPLACE "\\;" ";" text "${text}")
    if(text STREQUAL "")
      set(item_open OFF)
    elseif(text MATCHES "^- (.*)")
      set(text "${CMAKE_MATCH_1}")
      string(APPEND debian "  * ${text}\n")
      string(APPEND rpm "- ${text}\n")
      set(item_open ON)
    elseif(item_open)
      string(STRIP "${text}" text)
      string(APPEND debian "    ${text}\n")
      string(APPEND rpm "  ${text}\n")
    else()
      # A paragraph of its own: one item.
      string(APPEND debian "  * ${text}\n")
      string(APPEND rpm "- ${text}\n")
      set(item_open ON)
    endif()
  endforeach()
  if(in_release)
    string(APPEND debian "\n -- ${lineecho_changelog_author}  ${debian_date}\n")
  endif()
  if(NOT releases)
    message(FATAL_ERROR "NEWS.md names no release, \"## VERSION (YYYY-MM-DD)\"")
  endif()
  list(GET releases 0 newest)
  if(NOT newest STREQUAL version)
    message(FATAL_ERROR "NEWS.md's newest release is ${newest}, and this is version ${version} "
      "(CMakeLists.txt): a release has its entry in NEWS.md, \"## ${version} (YYYY-MM-DD)\", "
      "above the others")
  endif()
  file(WRITE "${debian_file}" "${debian}")
  file(WRITE "${rpm_file}" "${rpm}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(setting IN ITEMS VERSION SOURCE_DIR OUT)
    if(NOT DEFINED ${setting})
      message(FATAL_ERROR "usage: cmake -DVERSION=x.y.z -DSOURCE_DIR=... -DOUT=DIRECTORY -P changelogs.cmake")
    endif()
  endforeach()
  lineecho_changelogs("${SOURCE_DIR}/NEWS.md" "${VERSION}" "${OUT}/changelog" "${OUT}/rpm-changelog")
  file(READ "${OUT}/rpm-changelog" RPM_CHANGELOG)
  file(GLOB template "${SOURCE_DIR}/packaging/lineecho.*.in")
  list(LENGTH template templates)
  if(NOT templates EQUAL 1)
    message(FATAL_ERROR "packaging/ holds ${templates} templates named lineecho.*.in, "
      "not the one RPM build file: ${template}")
  endif()
  get_filename_component(rpm_build_file "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" rpm_build_file "${rpm_build_file}")
  lineecho_description("${SOURCE_DIR}")
  set(SUMMARY "${lineecho_summary}")
  set(RPM_SUMMARY "${lineecho_rpm_summary}")
  set(DESCRIPTION "${lineecho_description}")
  # Debian's description: each line indented by one space.
  string(REPLACE "\n" "\n " DEBIAN_DESCRIPTION " ${lineecho_description}")
  file(READ "${template}" rpm_build)
  string(CONFIGURE "${rpm_build}" rpm_build @ONLY)
  file(WRITE "${OUT}/${rpm_build_file}" "${rpm_build}")
  file(READ "${SOURCE_DIR}/packaging/debian/control.in" control)
  string(CONFIGURE "${control}" control @ONLY)
  file(WRITE "${OUT}/control" "${control}")
endif()
