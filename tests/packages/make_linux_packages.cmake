# cmake -DBUILD_DIR=... -DPACKAGES_DIR=... -DCPACK=... -P make_linux_packages.cmake
# Makes the release packages into an empty PACKAGES_DIR, for the package checks.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PACKAGES_DIR}")
file(MAKE_DIRECTORY "${PACKAGES_DIR}")
# For a Makefile tree cpack first builds its preinstall target, in the tree
# the other tests are running from (and would rebuild whatever is stale).
# Told the tree is Ninja's, which has no such target, it only runs the
# tree's install scripts, into PACKAGES_DIR.
execute_process(COMMAND "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${PACKAGES_DIR}"
                        -D CPACK_CMAKE_GENERATOR=Ninja
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}${err}")
endif()
# cpack's warnings (a library it cannot describe, a dpkg-shlibdeps
# complaint) are faults of the packaging.
if("${out}${err}" MATCHES "[^\n]*([Ww]arning|missing soname)[^\n]*")
  message(FATAL_ERROR "cpack warned: ${CMAKE_MATCH_0}\n${out}${err}")
endif()
if(out MATCHES "preinstall")
  message(FATAL_ERROR "cpack built in the tree under test:\n${out}")
endif()
file(REMOVE_RECURSE "${PACKAGES_DIR}/_CPack_Packages")
file(GLOB made RELATIVE "${PACKAGES_DIR}" "${PACKAGES_DIR}/*")
message(STATUS "made: ${made}")
