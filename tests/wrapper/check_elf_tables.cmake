# cmake -DLIBRARY=... -DPRINTER=... -DNM=... -DREADELF=... -P check_elf_tables.cmake
# The built ELF library's dynamic tables against the export table: exactly
# the 48 exports (all functions), exactly the 36 SDK imports, one needed
# library (libmorvax.so), load-time binding.  A tool failure fails the check.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ElfSymbols.cmake")

check_output_lines(expected_exports "${PRINTER}" exports)
check_output_lines(expected_imports "${PRINTER}" imports)

# Defined dynamic symbols: the exports, all functions.
elf_exports(exports "${NM}" "${LIBRARY}")
check_compare("exports" "${expected_exports}" "${exports}")

# Undefined dynamic symbols, weak ones included: the SDK's and nothing else.
check_output_lines(rows "${NM}" -D --undefined-only --format=posix "${LIBRARY}")
set(imports "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE " .*" "" name "${row}")
  list(APPEND imports "${name}")
endforeach()
check_compare("imports" "${expected_imports}" "${imports}")

check_run(text "${READELF}" -d -W "${LIBRARY}")
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" needed_rows "${text}")
set(needed "")
foreach(row IN LISTS needed_rows)
  string(REGEX REPLACE ".*\\[(.+)\\]" "\\1" lib "${row}")
  list(APPEND needed "${lib}")
endforeach()
check_compare("needed libraries" "libmorvax.so" "${needed}")
if(NOT text MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT text MATCHES "\\(FLAGS_1\\)[^\n]*NOW")
  check_fault("load-time binding is off: neither BIND_NOW nor FLAGS_1 NOW is set")
endif()
if(text MATCHES "TEXTREL")
  check_fault("the library has text relocations")
endif()
if(text MATCHES "\\((INIT|FINI|INIT_ARRAY|FINI_ARRAY)\\)")
  check_fault("the library runs code at load or unload: ${CMAKE_MATCH_1}")
endif()
check_finish("dynamic tables of ${LIBRARY}")
