# Faulty builds of the wrapper and of the SDK, each of which one PE check
# must reject with its own message: a check that passes a broken DLL is
# worth nothing.  Included from tests/wrapper/CMakeLists.txt (Windows).
#
#   name  check  expected message  then how the DLL differs:
#   SOURCE=<file> DEFINES=<macro> OPTIONS=<compile option> DEF=<sed script on the .def>
#   LINK=<link option> CRT (link the C runtime and its entry point)
set(pe_faults
  "O0|code|C_InitMORVAXResource does not end in one jump|OPTIONS=-O0"
  "thunk|code|C_ScanMORVAX does not end in one jump|DEFINES=MORVAX_SDK_BUILD"
  "wrong_operation|code|C_InitMORVAX jumps through [0-9a-f]+, not InitMORVAX's slot|DEFINES=FAULT_WRONG_OPERATION"
  "wrong_control_id|code|C_SetMORVAXParam_Gain loads control identifier .9., expected 6|DEFINES=FAULT_WRONG_CONTROL_ID"
  "c_runtime|tables|imported DLLs: missing .. unknown .KERNEL32.dll|CRT"
  "entry_exported|tables|exports: missing .. unknown .morvax_wrapper_entry.|DEF=$a\\    morvax_wrapper_entry"
  "ordinal_only|tables|exports by number alone: ordinals 60|DEF=$a\\    morvax_wrapper_entry @60 NONAME"
  "forwarder|tables|forwarded exports .no import entry behind them.: C_ScanMORVAX|DEF=s/^    C_ScanMORVAX$/&=morvax.ScanMORVAX/")

find_program(SED_TOOL NAMES sed REQUIRED)
foreach(fault IN LISTS pe_faults)
  string(REPLACE "|" ";" fields "${fault}")
  list(GET fields 0 name)
  list(GET fields 1 check)
  list(GET fields 2 message)
  list(SUBLIST fields 3 -1 how)
  set(target morvax_wrapper_fault_${name})
  set(source "${PROJECT_SOURCE_DIR}/wrapper/morvax_wrapper.c")
  set(def "${PROJECT_BINARY_DIR}/wrapper/morvax_wrapper.def")
  set(crt OFF)
  set(defines "")
  set(options "")
  foreach(item IN LISTS how)
    if(item MATCHES "^DEFINES=(.*)")
      list(APPEND defines "${CMAKE_MATCH_1}")
      set(source "${CMAKE_CURRENT_SOURCE_DIR}/pe_faults.c")
    elseif(item MATCHES "^OPTIONS=(.*)")
      list(APPEND options "${CMAKE_MATCH_1}")
    elseif(item MATCHES "^DEF=(.*)")
      set(script "${CMAKE_MATCH_1}")
      set(fault_def "${CMAKE_CURRENT_BINARY_DIR}/${target}.def")
      add_custom_command(OUTPUT "${fault_def}"
        COMMAND "${SED_TOOL}" -e "${script}" "${def}" > "${fault_def}"
        DEPENDS "${def}" VERBATIM)
      set(def "${fault_def}")
    elseif(item STREQUAL "CRT")
      set(crt ON)
    endif()
  endforeach()

  add_library(${target} SHARED "${source}" "${def}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/wrapper")
  target_compile_definitions(${target} PRIVATE MORVAX_WRAPPER_BUILD ${defines})
  target_compile_options(${target} PRIVATE
    -O2 -fno-stack-protector -fcf-protection=none -fno-asynchronous-unwind-tables ${options})
  target_link_libraries(${target} PRIVATE morvax_sdk_headers morvax_recorder)
  if(NOT crt)
    target_link_options(${target} PRIVATE -nostdlib -Wl,-e,morvax_wrapper_entry)
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/faults"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/faults"
    ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/faults")

  add_test(NAME wrapper_pe_${check}_reject_${name}
           COMMAND "${CMAKE_COMMAND}" ${pe_check_args} -DLIBRARY=$<TARGET_FILE:${target}>
                   "-DSDK_LIBRARIES=$<TARGET_FILE:morvax_recorder>"
                   -P "${CMAKE_CURRENT_SOURCE_DIR}/check_pe_${check}.cmake")
  set_tests_properties(wrapper_pe_${check}_reject_${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "${message}")
endforeach()

# An SDK lacking one operation: StopMORVAXLive is renamed in the recorder.
add_library(morvax_fault_sdk SHARED "${PROJECT_SOURCE_DIR}/tests/recording_sdk/recording_sdk.cpp")
target_include_directories(morvax_fault_sdk PRIVATE
  "${PROJECT_SOURCE_DIR}/tests/recording_sdk" "${PROJECT_SOURCE_DIR}/wrapper")
target_compile_definitions(morvax_fault_sdk PRIVATE
  MORVAX_SDK_BUILD RECORDING_SDK_BUILD StopMORVAXLive=StopMORVAXLive_renamed)
target_link_libraries(morvax_fault_sdk PRIVATE morvax_sdk_headers)
set_target_properties(morvax_fault_sdk PROPERTIES
  OUTPUT_NAME morvax
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/faults/sdk"
  ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/faults/sdk")
add_test(NAME wrapper_pe_tables_reject_sdk_without_StopMORVAXLive
         COMMAND "${CMAKE_COMMAND}" ${pe_check_args} "-DSDK_LIBRARIES=$<TARGET_FILE:morvax_fault_sdk>"
                 -P "${CMAKE_CURRENT_SOURCE_DIR}/check_pe_tables.cmake")
set_tests_properties(wrapper_pe_tables_reject_sdk_without_StopMORVAXLive PROPERTIES
  PASS_REGULAR_EXPRESSION "lacks SDK operations the wrapper imports: StopMORVAXLive\n")
