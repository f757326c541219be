# cmake -DMODE=recorder|camera|needs -DSOURCE=msvc_client.c -DWORK_DIR=<empty folder>
#       -DINCLUDE_DIRS=<dir>|... -DLIBRARIES=<import library>|...
#       -DDLLS=<dll>|... -DCLANG=... -DLLD_LINK=... -DLLVM_DLLTOOL=...
#       -DOBJDUMP=... -DEMULATOR=... [-DPRINTER=print_export_table.exe]
#       -P check_msvc_client.cmake
# Builds the client as an MSVC user without the C runtime would, with the
# README's switches (clang in cl mode: /GS- /Zl; lld-link /nodefaultlib
# /entry, morvax_wrapper.lib and a kernel32.lib of three names), checks what
# it imports, and runs it in a folder holding just it and DLLS.  recorder:
# the client checks each call's arrival itself, and imports every export;
# camera: one frame from the simulated camera; needs: each thing the README
# says such a client must supply, left out in turn, fails the link naming
# the symbol the C runtime would have given.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ListChecks.cmake")

# pe_imports(<prefix> <file>): <prefix>_DLLS, the DLLs <file> imports from,
# and <prefix>_<dll> the names it imports from each (objdump -p).
function(pe_imports prefix file)
  check_run(text "${OBJDUMP}" -p "${file}")
  check_lines("${text}" lines)
  set(dll "")
  set(dlls "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*DLL Name: (.+)$")
      set(dll "${CMAKE_MATCH_1}")
      list(APPEND dlls "${dll}")
      set(names_${dll} "")
    elseif(dll AND line MATCHES "^[ \t]+[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+([A-Za-z_][A-Za-z0-9_]*)$")
      list(APPEND names_${dll} "${CMAKE_MATCH_1}")
    elseif(line STREQUAL "" OR line MATCHES "^[^ \t]")
      set(dll "")
    endif()
  endforeach()
  set(${prefix}_DLLS "${dlls}" PARENT_SCOPE)
  foreach(dll IN LISTS dlls)
    set(${prefix}_${dll} "${names_${dll}}" PARENT_SCOPE)
  endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(app "${WORK_DIR}/application")
file(MAKE_DIRECTORY "${app}")

# kernel32.lib for the client's output and exit, made here from its three
# names: the build needs no Windows SDK.
file(WRITE "${WORK_DIR}/kernel32.def" "LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle\n  WriteFile\n  ExitProcess\n")
check_run(out "${LLVM_DLLTOOL}" -m i386:x86-64 -d "${WORK_DIR}/kernel32.def" -l "${WORK_DIR}/kernel32.lib")

# cl's switches; paths joined to their switch (cl mode reads a lone /path as
# a switch), the source after "--".
set(compile "${CLANG}" --driver-mode=cl --target=x86_64-pc-windows-msvc /nologo /c /O2 /W4 /WX
    /GS- /Zl)
if(MODE STREQUAL "recorder")
  list(APPEND compile /DON_RECORDER)
endif()
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
foreach(dir IN LISTS include_dirs)
  list(APPEND compile "-I${dir}")
endforeach()
string(REPLACE "|" ";" libraries "${LIBRARIES}")
set(link "${LLD_LINK}" /nologo /nodefaultlib /entry:client_main /subsystem:console)

if(MODE STREQUAL "needs")
  # <what is left out>|<compile switch that leaves it out>|<symbol the link then lacks>
  set(cases "the definition of _fltused|/DWITHOUT_FLTUSED|_fltused"
            "/GS- (the stack cookie's check)|/GS|__security_cookie")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 what)
    list(GET case 1 switch)
    list(GET case 2 symbol)
    string(MAKE_C_IDENTIFIER "${switch}" name)
    check_run(out ${compile} ${switch} "/Fo${WORK_DIR}/${name}.obj" -- "${SOURCE}")
    execute_process(COMMAND ${link} "${WORK_DIR}/${name}.obj" ${libraries}
                            "${WORK_DIR}/kernel32.lib" "/out:${app}/${name}.exe"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "undefined symbol: ${symbol}")
      check_fault("without ${what} the link gave ${rc} and [${out}${err}], not a missing ${symbol}")
    endif()
  endforeach()
  check_finish("MSVC-style client without the C runtime (${MODE})")
  return()
endif()

check_run(out ${compile} "/Fo${WORK_DIR}/client.obj" -- "${SOURCE}")
check_run(out ${link} "${WORK_DIR}/client.obj" ${libraries} "${WORK_DIR}/kernel32.lib"
          "/out:${app}/client.exe")

# What the client imports: the wrapper's names, kernel32's three, and in
# recorder mode the recorder's journal from morvax.dll.
pe_imports(client "${app}/client.exe")
if(MODE STREQUAL "recorder")
  check_output_lines(expected_exports ${EMULATOR} "${PRINTER}" exports)
  check_compare("imports from morvax_wrapper.dll" "${expected_exports}"
                "${client_morvax_wrapper.dll}")
  check_compare("imported DLLs" "morvax.dll;morvax_wrapper.dll;kernel32.dll" "${client_DLLS}")
else()
  check_compare("imported DLLs" "morvax_wrapper.dll;kernel32.dll" "${client_DLLS}")
endif()

string(REPLACE "|" ";" dlls "${DLLS}")
file(COPY ${dlls} DESTINATION "${app}")
if(MODE STREQUAL "recorder")
  set(expected "")
  foreach(name C_InitMORVAXResource C_GetMORVAXId C_OpenMORVAX C_GetMORVAXReadModeNumber
               C_SetMORVAXResolution C_GetMORVAXChipInfo C_GetMORVAXLiveFrame
               C_SetMORVAXParam_WBG C_SetMORVAXParam_Exposure C_GetMORVAXParam_CurTempture)
    string(APPEND expected "ok ${name}\n")
  endforeach()
else()
  file(WRITE "${WORK_DIR}/scenario.json" "{\"time_scale\": 0}\n")
  set(ENV{MORVAX_SIM_SCENARIO} "${WORK_DIR}/scenario.json")
  set(expected [=[
C_InitMORVAXResource 0
C_ScanMORVAX 1
C_GetMORVAXId MVX-SIM-0001
C_GetMORVAXChipInfo 0
image width 3072
image height 2048
C_SetMORVAXParam_Exposure 0
C_ExpMORVAXSingleFrame 0
C_GetMORVAXSingleFrame 0
frame bits 16
frame stamp MVXS
C_CloseMORVAX 0
C_ReleaseMORVAXResource 0
]=])
endif()
execute_process(COMMAND ${EMULATOR} "${app}/client.exe" WORKING_DIRECTORY "${app}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  check_fault("client.exe exited with ${rc} and wrote [${out}] [${err}], expected [${expected}]")
endif()
check_finish("MSVC-linked client (${MODE})")
