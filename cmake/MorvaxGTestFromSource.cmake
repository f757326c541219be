# GoogleTest for a cross build: Debian's `googletest` package ships the
# sources (the packaged libraries are for the build machine), so build them
# for the target here; they define the targets GTest::gtest, GTest::gtest_main,
# GTest::gmock and GTest::gmock_main, as find_package(GTest) does.
if(NOT EXISTS "${MORVAX_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${MORVAX_GOOGLETEST_SOURCE_DIR}: "
                      "install Debian's googletest package or set MORVAX_GOOGLETEST_SOURCE_DIR")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${MORVAX_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest_main)
  message(FATAL_ERROR "${MORVAX_GOOGLETEST_SOURCE_DIR} did not define GTest::gtest_main")
endif()
