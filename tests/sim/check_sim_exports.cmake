# cmake -DLIBRARY=... -DPRINTER=... -DNM=... -DREADELF=... -P check_sim_exports.cmake
# The simulated camera library's dynamic exports are exactly the 36 SDK
# operations of the export table, all functions, under the soname the
# wrapper needs.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ElfSymbols.cmake")

check_output_lines(expected "${PRINTER}" imports)
list(LENGTH expected n_expected)
if(NOT n_expected EQUAL 36)
  check_fault("the export table lists ${n_expected} SDK operations, expected 36")
endif()

elf_exports(exports "${NM}" "${LIBRARY}")
check_compare("exports" "${expected}" "${exports}")

check_run(text "${READELF}" -d -W "${LIBRARY}")
if(NOT text MATCHES "\\(SONAME\\)[^\n]*\\[libmorvax\\.so\\]")
  check_fault("the soname is not libmorvax.so")
endif()
check_finish("dynamic exports of ${LIBRARY}")
