# Reads wrapper/morvax_export_table.h, the one list of the exports, and gives
#   MORVAX_EXPORT_NAMES   the 48 export names, in export order
#   MORVAX_SDK_IMPORTS    the 36 SDK operations the library imports
# plus morvax_write_export_files(), which writes the linker's export lists
# (through morvax_write_link_lists(), which the simulator uses too).
# The tests derive the same lists a second way, through the C preprocessor,
# and compare both with the built library.

set(MORVAX_EXPORT_TABLE_FILE "${CMAKE_CURRENT_LIST_DIR}/../wrapper/morvax_export_table.h")
get_filename_component(MORVAX_EXPORT_TABLE_FILE "${MORVAX_EXPORT_TABLE_FILE}" ABSOLUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${MORVAX_EXPORT_TABLE_FILE}")

file(READ "${MORVAX_EXPORT_TABLE_FILE}" _morvax_table)
# Only the first two fields of each row: the rest holds characters that
# CMake lists do not survive (the rows end in a line-continuation `\`).
string(REGEX MATCHALL "\n[ \t]*MORVAX_(PASS|PARAM_SET|PARAM_GET|SDK_OP)\\([A-Za-z_]+, *[A-Za-z_]+"
       _morvax_rows "${_morvax_table}")
set(MORVAX_EXPORT_NAMES "")
set(MORVAX_SDK_IMPORTS "")
foreach(_row IN LISTS _morvax_rows)
  if(_row MATCHES "MORVAX_PASS\\(([A-Za-z_]+), *([A-Za-z_]+)$")
    list(APPEND MORVAX_EXPORT_NAMES "${CMAKE_MATCH_1}")
    list(APPEND MORVAX_SDK_IMPORTS "${CMAKE_MATCH_2}")
  elseif(_row MATCHES "MORVAX_PARAM_(SET|GET)\\(([A-Za-z_]+),")
    list(APPEND MORVAX_EXPORT_NAMES "${CMAKE_MATCH_2}")
  elseif(_row MATCHES "MORVAX_SDK_OP\\(([A-Za-z_]+),")
    list(APPEND MORVAX_SDK_IMPORTS "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES MORVAX_SDK_IMPORTS)

list(LENGTH MORVAX_EXPORT_NAMES _n_exports)
list(LENGTH MORVAX_SDK_IMPORTS _n_imports)
if(NOT _n_exports EQUAL 48 OR NOT _n_imports EQUAL 36)
  message(FATAL_ERROR "export table: ${_n_exports} exports and ${_n_imports} SDK imports; expected 48 and 36")
endif()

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
