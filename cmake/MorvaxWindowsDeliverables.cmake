# What the Windows build adds for users of other toolchains: a VERSIONINFO
# resource in each DLL, and an import library in the form MSVC's linker
# reads.  Included by the top-level CMakeLists.txt once the targets exist.

enable_language(RC)

# morvax_add_version_resource(<target> <description>): the DLL carries the
# project's version, name and the description (made with windres).  The
# resource is data only: no import, no code, nothing run at load.
function(morvax_add_version_resource target description)
  set(MORVAX_RESOURCE_DESCRIPTION "${description}")
  set(MORVAX_RESOURCE_INTERNAL_NAME "$<TARGET_FILE_BASE_NAME:${target}>")
  set(MORVAX_RESOURCE_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  set(rc "${PROJECT_BINARY_DIR}/version_resource/${target}.rc")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version_resource.rc.in" "${rc}.in" @ONLY)
  file(GENERATE OUTPUT "${rc}" INPUT "${rc}.in")
  target_sources(${target} PRIVATE "${rc}")
endfunction()

morvax_add_version_resource(morvax_wrapper "Flat C interface to the morvax camera SDK")
if(TARGET morvax)
  morvax_add_version_resource(morvax "Simulated morvax camera SDK")
endif()

# morvax_wrapper.lib, made from the .def by llvm-dlltool: the short import
# format that MSVC's link.exe and lld-link read (mingw's dlltool writes its
# own long form).  Installed beside the .def and libmorvax_wrapper.dll.a.
find_program(MORVAX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15)
if(NOT MORVAX_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool not found: install the Debian package llvm "
                      "(scripts/install-deps.sh --windows) to make morvax_wrapper.lib")
endif()
set(MORVAX_MSVC_IMPORT_LIBRARY "${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/morvax_wrapper.lib")
add_custom_command(OUTPUT "${MORVAX_MSVC_IMPORT_LIBRARY}"
  COMMAND "${MORVAX_LLVM_DLLTOOL}" -m i386:x86-64
          -d "${PROJECT_BINARY_DIR}/wrapper/morvax_wrapper.def" -l "${MORVAX_MSVC_IMPORT_LIBRARY}"
  DEPENDS "${PROJECT_BINARY_DIR}/wrapper/morvax_wrapper.def"
  COMMENT "Making the MSVC import library morvax_wrapper.lib")
add_custom_target(morvax_wrapper_msvc_import_library ALL DEPENDS "${MORVAX_MSVC_IMPORT_LIBRARY}")
include(GNUInstallDirs)
install(FILES "${MORVAX_MSVC_IMPORT_LIBRARY}" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
