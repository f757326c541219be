# cmake -DBUILD_DIR=... -DPACKAGES_DIR=... -DCPACK=... -P make_linux_packages.cmake
# Makes the release packages into an empty PACKAGES_DIR, for the package checks.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PACKAGES_DIR}")
file(MAKE_DIRECTORY "${PACKAGES_DIR}")
execute_process(COMMAND "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${PACKAGES_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}${err}")
endif()
file(REMOVE_RECURSE "${PACKAGES_DIR}/_CPack_Packages")
file(GLOB made RELATIVE "${PACKAGES_DIR}" "${PACKAGES_DIR}/*")
message(STATUS "made: ${made}")
