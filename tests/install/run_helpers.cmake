# The consumer scripts' helpers: run(COMMAND <command>... [OUTPUT <variable>]
# [WORKING_DIRECTORY <folder>]) runs a command in WORK_DIR (or the folder
# given) and stops the script when it fails; expect_match(<text> <regex>
# <what>) stops it when the text does not match; check_consumers(<folder>
# <what>) runs the consumer project's programs (tests/consumer) built in
# <folder> and checks the line each prints.
include_guard(GLOBAL)

function(run)
  cmake_parse_arguments(RUN "" "OUTPUT;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT RUN_WORKING_DIRECTORY)
    set(RUN_WORKING_DIRECTORY "${WORK_DIR}")
  endif()
  execute_process(COMMAND ${RUN_COMMAND}
                  WORKING_DIRECTORY "${RUN_WORKING_DIRECTORY}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    list(JOIN RUN_COMMAND " " shown)
    message(FATAL_ERROR "failed (${result}): ${shown}\n--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  if(RUN_OUTPUT)
    string(STRIP "${out}" out)
    set(${RUN_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_match text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: '${text}' does not match '${regex}'")
  endif()
  message(STATUS "${what}: ${text}")
endfunction()

# The header's version macros and the library's version both are VERSION.
function(check_consumers dir what)
  string(REPLACE "." "\\." version_regex "${VERSION}")
  run(COMMAND "${dir}/consumer_c" OUTPUT out)
  expect_match("${out}"
    "^consumer_c: morvax_wrapper ${version_regex} \\(${version_regex}\\): camera .+: frame [1-9][0-9]*x[1-9][0-9]*, 16 bits$"
    "${what}, C")
  run(COMMAND "${dir}/consumer_cxx" OUTPUT out)
  expect_match("${out}" "^consumer_cxx: camera .+: 3 live frames [1-9][0-9]*x[1-9][0-9]*, 8 bits$"
               "${what}, C++")
endfunction()
