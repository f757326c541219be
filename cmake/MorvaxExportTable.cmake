# The export table's description, contract/morvax_exports.json.c through the
# C preprocessor: ${MORVAX_EXPORTS_JSON}, made at configure time (the lists
# below need it) and again by the target morvax_exports_json when the table
# or the SDK header changes.  From it:
#   MORVAX_EXPORT_NAMES   the export names, in export order
#   MORVAX_SDK_IMPORTS    the SDK operations the library imports
# plus morvax_write_export_files(), which writes the linker's export lists
# (through morvax_write_link_lists(), which the simulator uses too).

get_filename_component(_morvax_contract_dir "${CMAKE_CURRENT_LIST_DIR}/../contract" ABSOLUTE)
get_filename_component(_morvax_sdk_header "${CMAKE_CURRENT_LIST_DIR}/../sdk/morvax.h" ABSOLUTE)
set(MORVAX_CONTRACT_DIR "${_morvax_contract_dir}")
set(MORVAX_EXPORT_TABLE_FILE "${_morvax_contract_dir}/morvax_export_table.h")
set(MORVAX_EXPORTS_JSON "${PROJECT_BINARY_DIR}/wrapper/morvax_exports.json")
set(_morvax_json_inputs
  "${MORVAX_EXPORT_TABLE_FILE}" "${_morvax_contract_dir}/morvax_controls.h"
  "${_morvax_contract_dir}/morvax_exports.json.c"
  "${_morvax_sdk_header}" "${CMAKE_CURRENT_LIST_DIR}/morvax_exports_json.cmake")
set(_morvax_json_command "${CMAKE_COMMAND}"
  "-DCC=${CMAKE_C_COMPILER}" "-DSOURCE=${_morvax_contract_dir}/morvax_exports.json.c"
  "-DTABLE_DIR=${_morvax_contract_dir}" "-DSDK_HEADER=${_morvax_sdk_header}"
  "-DOUTPUT=${MORVAX_EXPORTS_JSON}" -P "${CMAKE_CURRENT_LIST_DIR}/morvax_exports_json.cmake")

execute_process(COMMAND ${_morvax_json_command} RESULT_VARIABLE _morvax_status)
if(NOT _morvax_status EQUAL 0)
  message(FATAL_ERROR "export table: no description made (see the message above)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_morvax_json_inputs})
add_custom_command(OUTPUT "${MORVAX_EXPORTS_JSON}"
  COMMAND ${_morvax_json_command}
  DEPENDS ${_morvax_json_inputs}
  COMMENT "Describing the export table (morvax_exports.json)"
  VERBATIM)
add_custom_target(morvax_exports_json ALL DEPENDS "${MORVAX_EXPORTS_JSON}")

file(READ "${MORVAX_EXPORTS_JSON}" _morvax_json)

# morvax_json_names(<variable> <array>): the "name" of each element of the
# description's <array>.
function(morvax_json_names variable array)
  set(names "")
  string(JSON n LENGTH "${_morvax_json}" ${array})
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON name GET "${_morvax_json}" ${array} ${i} name)
      list(APPEND names "${name}")
    endforeach()
  endif()
  set(${variable} "${names}" PARENT_SCOPE)
endfunction()
morvax_json_names(MORVAX_EXPORT_NAMES exports)
morvax_json_names(MORVAX_SDK_IMPORTS sdk_operations)

# The table against its contract, stated once beside it.
string(JSON _morvax_want_exports GET "${_morvax_json}" contract exports)
string(JSON _morvax_want_ops GET "${_morvax_json}" contract sdk_operations)
list(LENGTH MORVAX_EXPORT_NAMES _morvax_n_exports)
# The number of exports, for the texts that state it (the Debian packages'
# description, the Windows zip's README).
set(MORVAX_EXPORT_COUNT ${_morvax_n_exports})
list(LENGTH MORVAX_SDK_IMPORTS _morvax_n_ops)
if(NOT _morvax_n_exports EQUAL _morvax_want_exports OR NOT _morvax_n_ops EQUAL _morvax_want_ops)
  message(FATAL_ERROR
    "export table: ${_morvax_n_exports} exports and ${_morvax_n_ops} SDK operations, but the "
    "contract is ${_morvax_want_exports} and ${_morvax_want_ops}.  A change of the exports is "
    "a change for every user: when it is meant, change MORVAX_CONTRACT_EXPORTS and "
    "MORVAX_CONTRACT_SDK_OPERATIONS beside the table (contract/morvax_export_table.h) with it.")
endif()
foreach(_morvax_list MORVAX_EXPORT_NAMES MORVAX_SDK_IMPORTS)
  set(_morvax_unique ${${_morvax_list}})
  list(REMOVE_DUPLICATES _morvax_unique)
  if(NOT "${_morvax_unique}" STREQUAL "${${_morvax_list}}")
    message(FATAL_ERROR "export table: a name appears twice in ${${_morvax_list}}")
  endif()
endforeach()

# morvax_write_link_lists(<dir> <library> <symbol>...) writes
# <dir>/<library>.map (ELF version script) and <dir>/<library>.def (PE
# module definition of <library>.dll), both exporting exactly the symbols.
function(morvax_write_link_lists dir library)
  set(map "{\n  global:\n")
  set(def "LIBRARY ${library}.dll\nEXPORTS\n")
  foreach(name IN LISTS ARGN)
    string(APPEND map "    ${name};\n")
    string(APPEND def "    ${name}\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT "${dir}/${library}.map" CONTENT "${map}" @ONLY)
  file(CONFIGURE OUTPUT "${dir}/${library}.def" CONTENT "${def}" @ONLY)
endfunction()

# Writes <dir>/morvax_wrapper.map and <dir>/morvax_wrapper.def, both listing
# the exports.
function(morvax_write_export_files dir)
  morvax_write_link_lists("${dir}" morvax_wrapper ${MORVAX_EXPORT_NAMES})
endfunction()
