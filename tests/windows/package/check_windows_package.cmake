# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCPACK=... -DVERSION=... -DEMULATOR=...
#       -DCC=<mingw gcc> -DMINGW_CLIENT=install_client.c
#       -DMSVC_CHECK=check_msvc_client.cmake -DMSVC_CHECK_ARGS=<-D arguments, |-separated>
#       -DPYTHON=... -DREADME_CHECK=check_windows_readme.py
#       -P check_windows_package.cmake
# Makes morvax_wrapper-<version>-win64.zip into WORK_DIR, unpacks it into an
# empty folder and checks its layout and its README's list of it; then, from the unpacked tree alone:
# the MSVC-linked client (morvax_wrapper.lib) and a mingw-linked one
# (libmorvax_wrapper.dll.a), each in a folder with just the two DLLs, and
# the packaged demos, all under wine.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ListChecks.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../demo_checks.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/unpacked")
check_run(out "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}/packages")
set(name "morvax_wrapper-${VERSION}-win64")
set(zip "${WORK_DIR}/packages/${name}.zip")
if(NOT EXISTS "${zip}")
  message(FATAL_ERROR "cpack made no ${name}.zip")
endif()
check_run(out "${CMAKE_COMMAND}" -E chdir "${WORK_DIR}/unpacked" "${CMAKE_COMMAND}" -E tar xf "${zip}")
file(GLOB top RELATIVE "${WORK_DIR}/unpacked" "${WORK_DIR}/unpacked/*")
if(NOT top STREQUAL name)
  message(FATAL_ERROR "the zip holds [${top}], not one folder ${name}")
endif()
set(package "${WORK_DIR}/unpacked/${name}")

foreach(file README.md bin/morvax_wrapper.dll bin/morvax.dll bin/single_frame_demo.exe
             bin/live_demo.exe include/morvax_wrapper.h lib/morvax_wrapper.lib
             lib/libmorvax_wrapper.dll.a lib/morvax_wrapper.def ${EXTRA_FILES})
  if(NOT EXISTS "${package}/${file}")
    check_fault("${name}.zip lacks ${file}")
  endif()
endforeach()
# The README is the Windows one, and its file table is the zip's files.
execute_process(COMMAND "${PYTHON}" "${README_CHECK}" "${package}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  check_fault("${name}.zip's README.md:\n${out}${err}")
endif()
# bin/ holds what runs and nothing a linker reads.
file(GLOB bin_files RELATIVE "${package}/bin" "${package}/bin/*")
foreach(file IN LISTS bin_files)
  if(NOT file MATCHES "\\.(dll|exe|config)$")
    check_fault("bin/${file} in the zip is neither a DLL nor a program")
  endif()
endforeach()

# MSVC: clang for the MSVC target, lld-link, morvax_wrapper.lib.
string(REPLACE "|" ";" msvc_args "${MSVC_CHECK_ARGS}")
execute_process(COMMAND "${CMAKE_COMMAND}" ${msvc_args} -DMODE=camera
                        "-DWORK_DIR=${WORK_DIR}/msvc-client"
                        "-DINCLUDE_DIRS=${package}/include"
                        "-DLIBRARIES=${package}/lib/morvax_wrapper.lib"
                        "-DDLLS=${package}/bin/morvax_wrapper.dll|${package}/bin/morvax.dll"
                        -P "${MSVC_CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  check_fault("the MSVC-linked client failed:\n${out}${err}")
endif()

# mingw-w64: gcc against libmorvax_wrapper.dll.a.
set(app "${WORK_DIR}/mingw-client")
file(MAKE_DIRECTORY "${app}")
file(COPY "${package}/bin/morvax_wrapper.dll" "${package}/bin/morvax.dll" DESTINATION "${app}")
check_run(out "${CC}" -O2 -I "${package}/include" "${MINGW_CLIENT}"
          -L "${package}/lib" -lmorvax_wrapper -o "${app}/client.exe")
file(WRITE "${WORK_DIR}/scenario.json" "{\"time_scale\": 0}\n")
set(ENV{MORVAX_SIM_SCENARIO} "${WORK_DIR}/scenario.json")
execute_process(COMMAND ${EMULATOR} "${app}/client.exe" WORKING_DIRECTORY "${app}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(REPLACE "\r\n" "\n" out "${out}")
set(expected "C_InitMORVAXResource 0\nC_ScanMORVAX 1\nC_ReleaseMORVAXResource 0\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  check_fault("the mingw-linked client exited with ${rc}, wrote [${out}] [${err}], expected [${expected}]")
endif()

# The packaged demos, from bin/.
check_windows_demos(packaged "${package}/bin")
check_finish("${name}.zip")
