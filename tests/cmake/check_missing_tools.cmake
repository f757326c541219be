# A configuration on a machine without the optional tools: each skips what
# needs it, with a message, and the configuration goes on; with
# MORVAX_REQUIRE_ALL_TOOLS on it stops instead.
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<empty folder of the test>
#         -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=... -DPYTHON=...
#         -P check_missing_tools.cmake
# The machine's programs are seen through a folder of links to them, the
# tools left out, with the system's program folders ignored.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/ListChecks.cmake")

set(tools help2man clang-format dpkg-deb dpkg-shlibdeps lintian mono chromium kstars Xvfb)
set(system_bins /usr/local/bin /usr/bin /bin /usr/sbin /sbin)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/bin")
# configure(<out> <hidden tools> [<-D arguments>...]): a new configuration's
# output (none of a tool found before is kept), its exit status in <out>_rc.
function(configure out hidden)
  file(REMOVE_RECURSE "${WORK_DIR}/bin" "${WORK_DIR}/build")
  file(MAKE_DIRECTORY "${WORK_DIR}/bin")
  foreach(dir IN LISTS system_bins)
    file(GLOB programs "${dir}/*")
    # `[` (the program) would open a bracket in the list: no configuration runs it.
    string(REGEX REPLACE "[^;]*[][][^;]*(;|$)" "" programs "${programs}")
    foreach(program IN LISTS programs)
      get_filename_component(name "${program}" NAME)
      if(NOT name IN_LIST hidden AND NOT name MATCHES "^clang-format-" AND
         NOT EXISTS "${WORK_DIR}/bin/${name}")
        file(CREATE_LINK "${program}" "${WORK_DIR}/bin/${name}" SYMBOLIC)
      endif()
    endforeach()
  endforeach()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "PATH=${WORK_DIR}/bin"
            "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
            "-DCMAKE_IGNORE_PATH=${system_bins}"
            # Debian's Python, found in /usr/bin alone.
            "-DMORVAX_PYTHON=${PYTHON}" "-DMORVAX_HOST_PYTHON=${PYTHON}"
            -DMORVAX_BUILD_TESTS=ON -DMORVAX_BUILD_DOCS=ON ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  set(${out} "${text}${err}" PARENT_SCOPE)
  set(${out}_rc "${rc}" PARENT_SCOPE)
endfunction()

# expect_skips(<output> <what>...): a SKIPPED line for each.
function(expect_skips output)
  foreach(what IN LISTS ARGN)
    string(FIND "${output}" "SKIPPED ${what}" at)
    if(at EQUAL -1)
      check_fault("no \"SKIPPED ${what}\" line")
    endif()
  endforeach()
endfunction()

# No tool: the manual pages go, and the package checks, which read them.
configure(out "${tools}" -DMORVAX_REQUIRE_ALL_TOOLS=OFF)
if(NOT out_rc EQUAL 0)
  message(FATAL_ERROR "without the optional tools the configuration failed:\n${out}")
endif()
expect_skips("${out}"
  "the programs' manual pages: needs help2man"
  "the code style test: needs clang-format"
  "the C# binding's tests: needs mono"
  "the Alpaca setup page's test: needs chromium"
  "the KStars session test: needs kstars"
  "the KStars session test: needs Xvfb"
  "the release packages' checks: needs the programs' manual pages")
# With help2man, the package checks skip for the packaging tools.
set(packaging_tools ${tools})
list(REMOVE_ITEM packaging_tools help2man)
configure(out "${packaging_tools}" -DMORVAX_REQUIRE_ALL_TOOLS=OFF)
if(NOT out_rc EQUAL 0)
  message(FATAL_ERROR "without the packaging tools the configuration failed:\n${out}")
endif()
expect_skips("${out}"
  "the release packages' checks: needs dpkg-deb"
  "the release packages' checks: needs dpkg-shlibdeps"
  "the release packages' checks: needs lintian")
# The full run's setting: a missing tool stops the configuration.
configure(out "${tools}" -DMORVAX_REQUIRE_ALL_TOOLS=ON)
if(out_rc EQUAL 0 OR NOT out MATCHES "needs help2man")
  check_fault("with MORVAX_REQUIRE_ALL_TOOLS on, a missing help2man did not stop the configuration")
endif()
check_finish("missing tools")
