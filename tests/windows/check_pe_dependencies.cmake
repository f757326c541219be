# cmake -DOBJDUMP=... -DMODULES=<file>=<dll>,<dll>|<file>=|... -P check_pe_dependencies.cmake
# Each module must import exactly the project DLLs listed after its `=`
# (morvax_wrapper.dll, morvax.dll) and otherwise Windows' own DLLs only: no
# C++ runtime, libgcc or winpthread DLL that would have to be shipped too.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../wrapper/pe_objdump.cmake")

set(project_dlls morvax_wrapper.dll morvax.dll)
# DLLs that every Windows installation has (lower case).
set(system_dlls kernel32.dll msvcrt.dll ucrtbase.dll ntdll.dll advapi32.dll user32.dll
    ws2_32.dll bcrypt.dll shell32.dll ole32.dll oleaut32.dll)

string(REPLACE "|" ";" modules "${MODULES}")
list(LENGTH modules n)
if(n EQUAL 0)
  message(FATAL_ERROR "no modules given")
endif()
foreach(module IN LISTS modules)
  if(NOT module MATCHES "^(.+)=([^=]*)$")
    message(FATAL_ERROR "bad module entry: ${module}")
  endif()
  set(file "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" expected "${CMAKE_MATCH_2}")
  get_filename_component(name "${file}" NAME)
  pe_read(m "${OBJDUMP}" "${file}")
  set(imported_project "")
  foreach(dll IN LISTS m_IMPORT_DLLS)
    string(TOLOWER "${dll}" lower)
    if(lower IN_LIST project_dlls)
      list(APPEND imported_project "${lower}")
    elseif(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
      check_fault("${name} needs ${dll}, which is neither the project's nor Windows' own")
    endif()
  endforeach()
  check_compare("${name}: project DLLs imported" "${expected}" "${imported_project}")
endforeach()
check_finish("DLL dependencies of ${n} modules")
