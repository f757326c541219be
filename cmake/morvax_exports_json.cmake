# cmake -DCC=<C compiler> -DSOURCE=<morvax_exports.json.c> -DTABLE_DIR=<wrapper/>
#       -DSDK_HEADER=<sdk/morvax.h> -DOUTPUT=<morvax_exports.json> -P morvax_exports_json.cmake
# Writes the export table's JSON description: the C preprocessor's output
# of SOURCE, less the lines a system header leaves (#pragma) and the comma
# each row leaves before a closing bracket.  The file is rewritten only when
# its content changes.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${CC}" -E -P -x c -I "${TABLE_DIR}" -imacros "${SDK_HEADER}" "${SOURCE}"
  OUTPUT_VARIABLE json
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the C preprocessor (${CC}) rejects ${SOURCE}:\n${errors}")
endif()
string(REGEX REPLACE "(^|\n)#[^\n]*" "\\1" json "${json}")
string(REGEX REPLACE ",([ \t\r\n]*[]}])" "\\1" json "${json}")
string(REGEX REPLACE "^[ \t\r\n]+" "" json "${json}")
string(JSON type ERROR_VARIABLE invalid TYPE "${json}")
if(invalid)
  message(FATAL_ERROR "${SOURCE} does not give valid JSON (${invalid}):\n${json}")
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${json}" @ONLY)
