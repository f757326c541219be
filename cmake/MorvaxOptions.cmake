# Every build option, declared here once (the README lists them). The
# components are on by default where they can be built; one that is on and
# cannot be built stops the configuration (cmake/MorvaxComponents.cmake).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  set(_morvax_linux_native ON)
else()
  set(_morvax_linux_native OFF)
endif()
if(CMAKE_CROSSCOMPILING)
  set(_morvax_native OFF)
else()
  set(_morvax_native ON)
endif()
# The capture tool's libraries: Debian's for Linux, built from Debian's
# sources for Windows (cmake/MorvaxWindowsLibraries.cmake).
if(_morvax_native OR WIN32)
  set(_morvax_capture_default ON)
else()
  set(_morvax_capture_default OFF)
endif()

option(MORVAX_BUILD_SIMULATOR "Build the simulated camera as the SDK library (sim/)" ON)
option(MORVAX_BUILD_DEMOS "Build the demo programs (demos/)" ON)
option(MORVAX_BUILD_PYTHON "Build the Python package (bindings/python)" ON)
option(MORVAX_BUILD_PYTHON_WHEEL "Build the Python package's wheel (build/python/dist)" ON)
option(MORVAX_BUILD_DOTNET "Build the C# binding (bindings/dotnet; needs mono-mcs)" ON)
option(MORVAX_BUILD_CAPTURE "Build morvax_capture (needs CFITSIO, libpng and libdeflate)" ${_morvax_capture_default})
option(MORVAX_BUILD_INDI "Build the INDI driver indi_morvax_ccd (indi/; needs libindi-dev)"
       ${_morvax_linux_native})
option(MORVAX_BUILD_ALPACA "Build morvax_alpaca, the ASCOM Alpaca camera server (alpaca/; needs libboost-dev)" ON)
# The tests, benchmarks and manual pages are this project's own: a project
# that adds it with add_subdirectory() gets the libraries and programs alone.
option(MORVAX_BUILD_TESTS "Build the test suite" ${PROJECT_IS_TOP_LEVEL})
option(MORVAX_BUILD_BENCHMARKS "Build the benchmarks (bench/)" ${PROJECT_IS_TOP_LEVEL})
option(MORVAX_BUILD_DOCS "Build the programs' manual pages (help2man)" ${PROJECT_IS_TOP_LEVEL})
option(MORVAX_BUILD_FUZZERS "Build the libFuzzer programs (clang)" OFF)
# A missing optional tool (help2man, clang-format, lintian, ...) skips what
# needs it, saying so; the full run (scripts/run-tests.sh, CI) misses nothing.
option(MORVAX_REQUIRE_ALL_TOOLS
       "Stop the configuration when an optional tool is missing, instead of skipping what needs it" OFF)
option(MORVAX_WARNINGS_AS_ERRORS "Make the project's own code's warnings errors (-Werror; CI)" OFF)
# Without the simulator the wrapper links the real SDK, given here.
set(MORVAX_SDK_LIBRARY "" CACHE FILEPATH
    "The camera SDK library the wrapper links when MORVAX_BUILD_SIMULATOR is OFF (Windows: its import library)")
# A -fsanitize= list for everything but the wrapper (cmake/MorvaxSanitizers.cmake).
set(MORVAX_SANITIZE "" CACHE STRING
    "Sanitizers for everything but the wrapper, as for -fsanitize= (e.g. address,undefined)")
# The GoogleTest sources a cross build compiles for its target
# (cmake/MorvaxGTestFromSource.cmake).
set(MORVAX_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources for a cross build (Debian package googletest)")
# The Debian packages' Maintainer field and changelog signature: set it for a release.
set(MORVAX_PACKAGE_MAINTAINER "morvax_wrapper developers <morvax-wrapper@example.org>"
    CACHE STRING "The maintainer of the Debian packages, as \"Name <address>\"")
