# cmake -DLIBRARY=<morvax_wrapper.dll> -DOBJDUMP=... -DPRINTER=<print_export_table.exe>
#       [-DEMULATOR=<runner>] [-DSDK_LIBRARIES=<morvax.dll>|<morvax.dll>...]
#       -P check_pe_tables.cmake
# The built DLL's export and import tables against the export table: the 48
# names, each a named function in .text (no entry by number alone, no
# forwarder); exactly one imported DLL, morvax.dll, with exactly the 36 SDK
# names, none deferred; no TLS callbacks.  Then every SDK DLL given must
# export each of the 36 names: wine binds a missing import to a stub, so
# this is where a missing SDK name is caught under wine.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/pe_objdump.cmake")

check_output_lines(expected_exports ${EMULATOR} "${PRINTER}" exports)
check_output_lines(expected_imports ${EMULATOR} "${PRINTER}" imports)
list(LENGTH expected_exports n)
if(NOT n EQUAL 48)
  message(FATAL_ERROR "print_export_table listed ${n} exports: ${expected_exports}")
endif()

pe_read(dll "${OBJDUMP}" "${LIBRARY}")

# Exports: by name, exactly the table's, all code.
check_compare("exports" "${expected_exports}" "${dll_EXPORT_NAMES}")
if(dll_UNNAMED_ORDINALS)
  check_fault("exports by number alone: ordinals ${dll_UNNAMED_ORDINALS}")
endif()
list(LENGTH dll_EXPORT_NAMES n_names)
if(NOT dll_EXPORT_COUNT EQUAL n_names)
  check_fault("export address table has ${dll_EXPORT_COUNT} entries for ${n_names} names")
endif()
if(dll_FORWARDED)
  check_fault("forwarded exports (no import entry behind them): ${dll_FORWARDED}")
endif()
foreach(name IN LISTS dll_EXPORT_NAMES)
  set(rva "${dll_EXPORT_RVA_${name}}")
  if(rva LESS dll_TEXT_START OR NOT rva LESS dll_TEXT_END)
    check_fault("export ${name} at ${rva} is not code (.text is ${dll_TEXT_START}..${dll_TEXT_END})")
  endif()
endforeach()

# Entry point: present, in .text, and not itself exported.
if(NOT dll_ENTRY OR dll_ENTRY EQUAL 0)
  check_fault("no entry point")
elseif(dll_ENTRY LESS dll_TEXT_START OR NOT dll_ENTRY LESS dll_TEXT_END)
  check_fault("entry point ${dll_ENTRY} outside .text")
endif()
foreach(name IN LISTS dll_EXPORT_NAMES)
  if(dll_EXPORT_RVA_${name} EQUAL dll_ENTRY)
    check_fault("the entry point is exported as ${name}")
  endif()
endforeach()

# Imports: the SDK alone, its 36 names, bound at load (no delay-load
# directory), and no TLS directory whose callbacks would run per thread.
check_compare("imported DLLs" "morvax.dll" "${dll_IMPORT_DLLS}")
check_compare("imports from morvax.dll" "${expected_imports}" "${dll_IMPORTS_morvax.dll}")
foreach(dir d 9)
  if(NOT DEFINED dll_DIR_${dir})
    message(FATAL_ERROR "data directory ${dir} not found in objdump's output")
  endif()
endforeach()
if(NOT dll_DIR_d EQUAL 0)
  check_fault("delay-load imports present (${dll_DIR_d} bytes)")
endif()
if(NOT dll_DIR_9 EQUAL 0)
  check_fault("TLS directory present (${dll_DIR_9} bytes)")
endif()

# Each SDK DLL: named `morvax.dll` and exporting every imported name.
string(REPLACE "|" ";" sdk_libraries "${SDK_LIBRARIES}")
foreach(sdk IN LISTS sdk_libraries)
  get_filename_component(sdk_name "${sdk}" NAME)
  string(TOLOWER "${sdk_name}" sdk_name)
  if(NOT sdk_name STREQUAL "morvax.dll")
    check_fault("${sdk}: an SDK library the wrapper binds to must be morvax.dll")
  endif()
  pe_read(sdk "${OBJDUMP}" "${sdk}")
  set(missing ${expected_imports})
  if(sdk_EXPORT_NAMES)
    list(REMOVE_ITEM missing ${sdk_EXPORT_NAMES})
  endif()
  if(missing)
    check_fault("${sdk} lacks SDK operations the wrapper imports: ${missing}")
  endif()
  foreach(name IN LISTS expected_imports)
    list(FIND sdk_FORWARDED "${name}" forwarded)
    if(NOT forwarded EQUAL -1)
      check_fault("${sdk} forwards ${name} instead of defining it")
    endif()
  endforeach()
endforeach()

check_finish("export and import tables")
