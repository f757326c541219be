# cmake -DLIBRARY=... -DPRINTER=... -DNM=... -DREADELF=... -P check_sim_exports.cmake
# The simulated camera library's dynamic exports are exactly the 36 SDK
# operations of the export table, all functions, under the soname the
# wrapper needs.

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "`${ARGN}` failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run(text "${PRINTER}" imports)
string(REGEX REPLACE "\n$" "" text "${text}")
string(REPLACE "\n" ";" expected "${text}")

run(text "${NM}" -D --defined-only --format=posix "${LIBRARY}")
string(REGEX REPLACE "\n$" "" text "${text}")
string(REPLACE "\n" ";" rows "${text}")
set(exports "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^([^ ]+) ([A-Za-z]) ")
    message(FATAL_ERROR "unreadable nm line: ${row}")
  endif()
  list(APPEND exports "${CMAKE_MATCH_1}")
  if(NOT CMAKE_MATCH_2 STREQUAL "T")
    message(SEND_ERROR "export ${CMAKE_MATCH_1} is of type ${CMAKE_MATCH_2}, not a function (T)")
  endif()
endforeach()

set(missing ${expected})
set(unknown ${exports})
list(REMOVE_ITEM missing ${exports})
list(REMOVE_ITEM unknown ${expected})
list(LENGTH expected n_expected)
list(LENGTH exports n_exports)
if(missing OR unknown OR NOT n_expected EQUAL n_exports OR NOT n_expected EQUAL 36)
  message(SEND_ERROR "exports: ${n_exports} of ${n_expected}; missing [${missing}] unknown [${unknown}]")
endif()

run(text "${READELF}" -d -W "${LIBRARY}")
if(NOT text MATCHES "\\(SONAME\\)[^\n]*\\[libmorvax\\.so\\]")
  message(SEND_ERROR "the soname is not libmorvax.so")
endif()
