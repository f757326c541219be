# check_windows_demos(<label> <bin folder>)
# Runs single_frame_demo.exe and live_demo.exe from <bin folder> under
# ${EMULATOR}, on the scenario MORVAX_SIM_SCENARIO names: exit status 0,
# nothing on standard error, each program's number of report lines, each
# ending in "\n" alone, the last one the release.  Faults go to check_fault
# (tests/cmake/ListChecks.cmake).
function(check_windows_demos label bin)
  foreach(program single_frame_demo:22 live_demo:122)
    string(REPLACE ":" ";" program "${program}")
    list(GET program 0 name)
    list(GET program 1 expected_lines)
    execute_process(COMMAND ${EMULATOR} "${bin}/${name}.exe"
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    string(REGEX MATCHALL "\n" newlines "${out}")
    list(LENGTH newlines n_lines)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      check_fault("${label} ${name} exited with ${rc}, error output [${err}]")
    elseif(out MATCHES "\r")
      check_fault("${label} ${name} wrote a carriage return")
    elseif(NOT n_lines EQUAL expected_lines
           OR NOT out MATCHES "\nC_ReleaseMORVAXResource\\(\\) ret = 0\n$")
      check_fault("${label} ${name} wrote ${n_lines} lines, expected ${expected_lines}: [${out}]")
    endif()
  endforeach()
endfunction()
