# cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=<built program> -DSUMMARY=<one line>
#       -DVERSION=... -DOUTPUT=<page.1> -P morvax_manual_page.cmake
# Makes OUTPUT.gz, the program's manual page, with help2man from its --help
# (and cmake/man/<program>.h2m, when there is one, for what --help cannot
# say).  A program whose --help fails and writes its usage to standard
# error (an INDI driver: the driver framework prints it and exits 1, then
# saves its configuration as protocol messages on standard output) is
# documented from that usage text alone.
cmake_minimum_required(VERSION 3.25)
get_filename_component(name "${PROGRAM}" NAME)
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}/home")
set(ENV{HOME} "${folder}/home")
set(input "${folder}/${name}.input")  # empty: no protocol input for a driver
file(WRITE "${input}" "")
execute_process(COMMAND "${PROGRAM}" --help RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_QUIET INPUT_FILE "${input}")
set(command "${PROGRAM}")
if(NOT rc EQUAL 0 OR out STREQUAL "")
  set(command "${folder}/${name}.usage")
  file(WRITE "${command}"
       "#!/bin/sh\n# ${name}'s usage text (standard error) alone\nexec \"${PROGRAM}\" \"$@\" 2>&1 >\"${folder}/${name}.stdout\" <\"${input}\"\n")
  file(CHMOD "${command}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endif()
set(include "")
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/man/${name}.h2m")
  set(include --include "${CMAKE_CURRENT_LIST_DIR}/man/${name}.h2m")
endif()
execute_process(COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--name=${SUMMARY}"
                        "--version-string=${VERSION}" ${include} "--output=${OUTPUT}" "${command}"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${name} (${rc}): ${err}")
endif()
# The page names the program, not the script that ran it.
file(READ "${OUTPUT}" page)
string(REPLACE "${name}.usage" "${name}" page "${page}")
string(TOUPPER "${name}.usage" upper)
string(TOUPPER "${name}" upper_name)
string(REPLACE "${upper}" "${upper_name}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
file(REMOVE "${OUTPUT}.gz")
# -n: no name or time stamp in the archive, so the page is reproducible.
execute_process(COMMAND "${GZIP}" -9n "${OUTPUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
