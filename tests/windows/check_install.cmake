# cmake -DBUILD_DIR=... -DPREFIX=... -DEMULATOR=... -DPRINTER=... -DDLLTOOL=...
#       -DCC=... -DCLIENT_SOURCE=... [-DWHEEL=share/.../<wheel>] -P check_install.cmake
# Installs the Windows build into PREFIX and checks the tree: bin/ (the
# DLLs and programs), include/, lib/ (import libraries and the .def, whose
# exports are the table's, in its order), the Python wheel when built and
# no Python package in a folder no Windows Python reads.  Then, as a user would: an
# application folder holding only the application and the two DLLs, the
# application linked with an import library made from the .def alone
# (dlltool here, `lib /def:` with MSVC), runs; and the installed demos run
# from bin/ and write "\n"-terminated report lines.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/demo_checks.cmake")

file(REMOVE_RECURSE "${PREFIX}")
check_run(out "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")

foreach(file bin/morvax_wrapper.dll bin/morvax.dll bin/single_frame_demo.exe bin/live_demo.exe
             include/morvax_wrapper.h
             lib/libmorvax_wrapper.dll.a lib/libmorvax.dll.a lib/morvax_wrapper.def ${WHEEL})
  if(NOT EXISTS "${PREFIX}/${file}")
    check_fault("${file} is not installed")
  endif()
endforeach()
file(GLOB_RECURSE python_modules RELATIVE "${PREFIX}" "${PREFIX}/*.py")
if(python_modules)
  check_fault("Python modules installed outside the wheel: ${python_modules}")
endif()

# The .def: LIBRARY morvax_wrapper.dll, then the exports in table order.
check_output_lines(expected_exports ${EMULATOR} "${PRINTER}" exports)
file(STRINGS "${PREFIX}/lib/morvax_wrapper.def" def_lines)
set(def_exports "")
set(library "")
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^LIBRARY +(.+)$")
    set(library "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$" AND NOT line STREQUAL "EXPORTS")
    list(APPEND def_exports "${line}")
  elseif(NOT line STREQUAL "EXPORTS" AND NOT line STREQUAL "")
    check_fault("unexpected .def line: ${line}")
  endif()
endforeach()
if(NOT library STREQUAL "morvax_wrapper.dll")
  check_fault(".def names library '${library}', not morvax_wrapper.dll")
endif()
if(NOT def_exports STREQUAL expected_exports)
  check_fault(".def exports differ from the table: [${def_exports}]")
endif()

# An application folder: the application and the two DLLs, nothing else.
set(app "${PREFIX}-application")
file(REMOVE_RECURSE "${app}")
file(MAKE_DIRECTORY "${app}")
file(COPY "${PREFIX}/bin/morvax_wrapper.dll" "${PREFIX}/bin/morvax.dll" DESTINATION "${app}")
check_run(out "${DLLTOOL}" -d "${PREFIX}/lib/morvax_wrapper.def" -l "${app}/morvax_wrapper.lib")
check_run(out "${CC}" -O2 -I "${PREFIX}/include" "${CLIENT_SOURCE}" "${app}/morvax_wrapper.lib"
       -o "${app}/client.exe")
file(REMOVE "${app}/morvax_wrapper.lib")
check_run(out ${EMULATOR} "${app}/client.exe")
string(REPLACE "\r\n" "\n" out "${out}")
set(expected "C_InitMORVAXResource 0\nC_ScanMORVAX 1\nC_ReleaseMORVAXResource 0\n")
if(NOT out STREQUAL expected)
  check_fault("the application in its own folder wrote [${out}], expected [${expected}]")
endif()

# The installed demos, from bin/, on a scenario without waiting: exit
# status 0 and report lines ending in "\n" alone.
set(scenario "${PREFIX}-scenario.json")
file(WRITE "${scenario}" "{\"time_scale\": 0}\n")
set(ENV{MORVAX_SIM_SCENARIO} "${scenario}")
check_windows_demos(installed "${PREFIX}/bin")

check_finish("installed tree in ${PREFIX}")
