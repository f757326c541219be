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

# Header-only libraries of the build machine serve the target too (Debian
# packages them for the build machine only).  Only their own headers are
# taken, copied into the build tree: the build machine's include directory
# also holds its C library's headers, which must not reach the cross compiler.
if(CMAKE_CROSSCOMPILING)
  find_path(MORVAX_HOST_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH)
  if(MORVAX_HOST_NLOHMANN_JSON_INCLUDE)
    set(headers "${CMAKE_BINARY_DIR}/host-headers")
    file(COPY "${MORVAX_HOST_NLOHMANN_JSON_INCLUDE}/nlohmann" DESTINATION "${headers}")
    file(STRINGS "${headers}/nlohmann/detail/abi_macros.hpp" version_lines
         REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
    set(version "")
    foreach(line IN LISTS version_lines)
      string(REGEX MATCH "VERSION_[A-Z]+ +([0-9]+)" _ "${line}")
      list(APPEND version "${CMAKE_MATCH_1}")
    endforeach()
    list(JOIN version "." version)
    set(package "${CMAKE_BINARY_DIR}/host-packages/nlohmann_json")
    file(WRITE "${package}/nlohmann_jsonConfig.cmake" "\
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${headers}\")
endif()
")
    include(CMakePackageConfigHelpers)
    write_basic_package_version_file("${package}/nlohmann_jsonConfigVersion.cmake"
      VERSION "${version}" COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
    if(NOT EXISTS "${nlohmann_json_DIR}/nlohmann_jsonConfig.cmake")
      set(nlohmann_json_DIR "${package}" CACHE PATH "nlohmann_json for the target (its headers only)" FORCE)
    endif()
  endif()
endif()
