# cmake -DPACKAGES_DIR=... -DLINTIAN=... -DDEB_PACKAGES=<a|b|...> -DVERSION=...
#       -P check_lintian.cmake
# Runs lintian on every Debian package made: it fails on an error or a
# warning, and on an override that no longer matches anything (a reason
# that explains nothing).  Its information tags are shown, not judged.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")

string(REPLACE "|" ";" packages "${DEB_PACKAGES}")
set(debs "")
foreach(package IN LISTS packages)
  file(GLOB deb "${PACKAGES_DIR}/${package}_${VERSION}_*.deb")
  if(NOT deb)
    check_fault("no ${package}_${VERSION}_*.deb in ${PACKAGES_DIR}")
  endif()
  list(APPEND debs ${deb})
endforeach()
execute_process(COMMAND "${LINTIAN}" --fail-on error,warning --display-info ${debs}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian:\n${out}")
if(NOT rc EQUAL 0)
  check_fault("lintian exited with ${rc}:\n${out}${err}")
endif()
check_lines("${out}" lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^[EW]: ")
    check_fault("lintian: ${line}")
  elseif(line MATCHES "(unused|mismatched)-override")
    check_fault("lintian: an override matches nothing: ${line}")
  endif()
endforeach()
check_finish("lintian on ${DEB_PACKAGES}")
