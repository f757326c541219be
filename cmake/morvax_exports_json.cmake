# cmake -DCC=<C compiler> -DSOURCE=<morvax_exports.json.c> -DTABLE_DIR=<contract/>
#       -DSDK_HEADER=<sdk/morvax.h> -DOUTPUT=<morvax_exports.json> -P morvax_exports_json.cmake
# Writes the export table's JSON description: the C preprocessor's output
# of SOURCE, less the lines a system header leaves (#pragma) and the comma
# each row leaves before a closing bracket, with each control's "exports"
# joined in from the parameter exports of its identifier.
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

string(JSON n_exports LENGTH "${json}" exports)
string(JSON n_controls LENGTH "${json}" controls)
math(EXPR last_export "${n_exports} - 1")
math(EXPR last_control "${n_controls} - 1")
foreach(c RANGE ${last_control})
  string(JSON id GET "${json}" controls ${c} control)
  set(names "")
  foreach(e RANGE ${last_export})
    string(JSON kind GET "${json}" exports ${e} kind)
    if(NOT kind STREQUAL "pass")
      string(JSON export_id GET "${json}" exports ${e} control)
      if(export_id EQUAL id)
        string(JSON name GET "${json}" exports ${e} name)
        list(APPEND names "\"${name}\"")
      endif()
    endif()
  endforeach()
  list(JOIN names ", " names)
  string(JSON json SET "${json}" controls ${c} exports "[${names}]")
endforeach()
file(WRITE "${OUTPUT}" "${json}")
