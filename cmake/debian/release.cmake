# Read by cpack (through CPACK_PROJECT_CONFIG_FILE): a package is a release,
# and the manual page names the release of the changelog's first entry, its
# version and its date, in its title line:
#   .TH KELVORA 8 "2026-12-22" "Kelvora 1.0.0" "System Administration"
# Packaging fails, saying what to change, when they differ.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

file(STRINGS "${CPACK_KELVORA_CHANGELOG}" kelvora_entry LIMIT_COUNT 1)
file(STRINGS "${CPACK_KELVORA_CHANGELOG}" kelvora_trailers REGEX "^ -- ")
if(NOT kelvora_entry MATCHES "^kelvora \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging: the first line of ${CPACK_KELVORA_CHANGELOG} names no version: ${kelvora_entry}")
endif()
# The Debian revision ("-1") is the package's, not the release's.
string(REGEX REPLACE "-[^-]*$" "" kelvora_version "${CMAKE_MATCH_1}")
list(GET kelvora_trailers 0 kelvora_trailer)
if(NOT kelvora_trailer MATCHES ", ([0-9]?[0-9]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging: the first entry of ${CPACK_KELVORA_CHANGELOG} has no date: ${kelvora_trailer}")
endif()
set(kelvora_day "${CMAKE_MATCH_1}")
set(kelvora_year "${CMAKE_MATCH_3}")
list(FIND CPACK_KELVORA_MONTHS "${CMAKE_MATCH_2}" kelvora_month)
math(EXPR kelvora_month "${kelvora_month} + 1")
foreach(part kelvora_day kelvora_month)
  string(LENGTH "${${part}}" length)
  if(length EQUAL 1)
    set(${part} "0${${part}}")
  endif()
endforeach()
set(kelvora_date "${kelvora_year}-${kelvora_month}-${kelvora_day}")

if(NOT kelvora_version STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "packaging: the changelog's release is ${kelvora_version}, the project's version "
                      "${CPACK_PACKAGE_VERSION}: give the release an entry in ${CPACK_KELVORA_CHANGELOG}")
endif()
file(STRINGS "${CPACK_KELVORA_MANPAGE}" kelvora_title REGEX "^\\.TH " LIMIT_COUNT 1)
set(kelvora_wanted ".TH KELVORA 8 \"${kelvora_date}\" \"Kelvora ${kelvora_version}\" \"System Administration\"")
if(NOT kelvora_title STREQUAL kelvora_wanted)
  message(FATAL_ERROR "packaging: the manual page's title line is\n  ${kelvora_title}\nbut the release of "
                      "the changelog is ${kelvora_version} of ${kelvora_date}:\n  ${kelvora_wanted}\n"
                      "(${CPACK_KELVORA_MANPAGE})")
endif()
