# Reads an ELF library's dynamic symbols with nm, for the ELF checks.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/ListChecks.cmake")

# elf_exports(<out> <nm> <library>) sets <out> to the names of the defined
# dynamic symbols; each one that is not a function (type T) is a fault.
function(elf_exports out nm library)
  check_output_lines(rows "${nm}" -D --defined-only --format=posix "${library}")
  set(exports "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^([^ ]+) ([A-Za-z]) ")
      message(FATAL_ERROR "unreadable nm line: ${row}")
    endif()
    list(APPEND exports "${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_2 STREQUAL "T")
      check_fault("export ${CMAKE_MATCH_1} is of type ${CMAKE_MATCH_2}, not a function (T)")
    endif()
  endforeach()
  set(${out} "${exports}" PARENT_SCOPE)
endfunction()
