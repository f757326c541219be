# Windows-specific settings of the build; included by the top-level
# CMakeLists.txt when the target is Windows.

# Windows names: morvax.dll, morvax_wrapper.dll (import libraries keep
# mingw's libNAME.dll.a).
set(CMAKE_SHARED_LIBRARY_PREFIX "")

# Tests under an emulator (wine, from the cross toolchain): make the prefix
# and start the server when CTest starts, before any program runs, and list
# each GoogleTest program's cases then rather than while building.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  # The toolchain copies the launcher at configure time: copy it again when
  # it changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${PROJECT_SOURCE_DIR}/cmake/toolchains/wine-run.sh")
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  set(boot "${CMAKE_BINARY_DIR}/morvax_emulator_boot.cmake")
  file(CONFIGURE OUTPUT "${boot}" CONTENT [==[
execute_process(COMMAND "@CMAKE_CROSSCOMPILING_EMULATOR@" --boot RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "@CMAKE_CROSSCOMPILING_EMULATOR@ --boot failed: ${rc}")
endif()
]==] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${boot}")
endif()
