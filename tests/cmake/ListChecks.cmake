# Helpers for the `cmake -P` checks of built files: run a tool, split its
# output into lines, compare the lists found with the lists expected.  Faults
# are reported one a line and counted, so that one run shows them all;
# check_finish() then fails the check if there was any.
include_guard(GLOBAL)

# check_run(<out> <command> [<arg>...]) sets <out> to the command's standard
# output.  A failing tool stops the check: its output would prove nothing.
function(check_run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "`${ARGN}` failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# check_lines(<text> <out>) splits text into a list of lines, carriage
# returns dropped.  `;` and `[`/`]` do not survive CMake lists, so those
# become `,` and `(`/`)` first.
function(check_lines text out)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# check_output_lines(<out> <command> [<arg>...]): the command's output lines.
function(check_output_lines out)
  check_run(text ${ARGN})
  check_lines("${text}" lines)
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Reports one fault, on a line of its own (not re-wrapped like an error
# message), and counts it for check_finish().
function(check_fault text)
  message(NOTICE "FAULT: ${text}")
  set_property(GLOBAL APPEND PROPERTY CHECK_FAULTS "${text}")
endfunction()

# Fails the check if any fault was reported.
function(check_finish what)
  get_property(faults GLOBAL PROPERTY CHECK_FAULTS)
  list(LENGTH faults n)
  if(n GREATER 0)
    message(FATAL_ERROR "${what}: ${n} faults")
  endif()
  message(STATUS "${what}: no faults")
endfunction()

# Reports expected vs actual lists: missing and unknown entries, and a count
# mismatch (duplicates).
function(check_compare what expected actual)
  set(missing ${expected})
  set(unknown ${actual})
  if(actual)
    list(REMOVE_ITEM missing ${actual})
  endif()
  if(expected)
    list(REMOVE_ITEM unknown ${expected})
  endif()
  if(missing OR unknown)
    check_fault("${what}: missing [${missing}] unknown [${unknown}]")
  endif()
  list(LENGTH expected n_expected)
  list(LENGTH actual n_actual)
  if(NOT n_expected EQUAL n_actual)
    check_fault("${what}: ${n_actual} entries, expected ${n_expected} (duplicates?)")
  endif()
endfunction()
