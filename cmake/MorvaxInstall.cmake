# Install rules: the library, its public header, the SDK library it binds to
# (the simulated camera, when it is built), a CMake package giving the
# imported target morvax::wrapper, and a pkg-config file.
#
#   find_package(morvax_wrapper CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE morvax::wrapper)
#
#   cc app.c $(pkg-config --cflags --libs morvax_wrapper)

# Without the simulated camera there is no SDK library to ship beside the
# wrapper (the recording double is the tests' own), so nothing is installed.
if(NOT TARGET morvax)
  message(STATUS "morvax_wrapper: no install rules without the simulated camera (sim/)")
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORVAX_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/morvax_wrapper"
    CACHE STRING "Where the installed CMake package goes, relative to the prefix")
set(MORVAX_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where morvax_wrapper.pc goes, relative to the prefix")

# MORVAX_PRODUCTS: every target installed here, the list of products that
# must never link a test double (morvax_forbid_links in CMakeLists.txt).
set(MORVAX_PRODUCTS morvax_wrapper)
set_target_properties(morvax_wrapper PROPERTIES EXPORT_NAME wrapper)
install(TARGETS morvax_wrapper EXPORT morvax_wrapper_targets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/wrapper/morvax_wrapper.h"
              "${MORVAX_GENERATED_INCLUDE_DIR}/morvax_wrapper_version.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# The SDK library goes beside the wrapper, where the wrapper looks first
# ($ORIGIN on ELF, the DLL's folder on Windows).
list(APPEND MORVAX_PRODUCTS morvax)
set_target_properties(morvax PROPERTIES EXPORT_NAME sdk)
install(TARGETS morvax EXPORT morvax_wrapper_targets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")

install(EXPORT morvax_wrapper_targets
  NAMESPACE morvax::
  FILE morvax_wrapperTargets.cmake
  DESTINATION "${MORVAX_CMAKE_INSTALL_DIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/morvax_wrapperConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/morvax_wrapperConfig.cmake"
  INSTALL_DESTINATION "${MORVAX_CMAKE_INSTALL_DIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/morvax_wrapperConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/morvax_wrapperConfig.cmake"
  "${PROJECT_BINARY_DIR}/morvax_wrapperConfigVersion.cmake"
  DESTINATION "${MORVAX_CMAKE_INSTALL_DIR}")

# The .pc file finds the prefix from its own place, so the tree can be
# installed anywhere (cmake --install --prefix) or moved afterwards.
file(RELATIVE_PATH _morvax_pc_to_prefix
     "/prefix/${MORVAX_PKGCONFIG_INSTALL_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" _morvax_pc_to_prefix "${_morvax_pc_to_prefix}")
set(MORVAX_PC_PREFIX "\${pcfiledir}/${_morvax_pc_to_prefix}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/morvax_wrapper.pc.in"
               "${PROJECT_BINARY_DIR}/morvax_wrapper.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/morvax_wrapper.pc"
        DESTINATION "${MORVAX_PKGCONFIG_INSTALL_DIR}")

# The programs, finding the libraries in the prefix's library folder.
file(RELATIVE_PATH _morvax_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
foreach(_morvax_program morvax_capture single_frame_demo live_demo indi_morvax_ccd)
  if(TARGET ${_morvax_program})
    set_target_properties(${_morvax_program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_morvax_bin_to_lib}")
    install(TARGETS ${_morvax_program} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    list(APPEND MORVAX_PRODUCTS ${_morvax_program})
  endif()
endforeach()
# The INDI driver's description, where KStars looks for it.
if(TARGET indi_morvax_ccd)
  install(FILES "${MORVAX_INDI_DRIVER_XML}" DESTINATION "${CMAKE_INSTALL_DATADIR}/indi")
endif()

if(MORVAX_BUILD_PYTHON)
# The Python package, with a _location.py pointing at the installed library.
set(MORVAX_PYTHON_INSTALL_DIR "lib/python3/dist-packages"
    CACHE STRING "Where the Python package goes, relative to the prefix")
if(WIN32)
  set(_morvax_library_dir "${CMAKE_INSTALL_BINDIR}")
else()
  set(_morvax_library_dir "${CMAKE_INSTALL_LIBDIR}")
endif()
file(RELATIVE_PATH _morvax_py_to_lib
     "/prefix/${MORVAX_PYTHON_INSTALL_DIR}/morvax_wrapper" "/prefix/${_morvax_library_dir}")
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/python_install/_location.py" CONTENT
"\"\"\"Where the installed library is, relative to this package.\"\"\"
LIBRARY_DIR = \"${_morvax_py_to_lib}\"
LIBRARY_NAME = \"$<TARGET_FILE_NAME:morvax_wrapper>\"
")
foreach(_morvax_file IN LISTS MORVAX_PYTHON_SOURCES MORVAX_PYTHON_GENERATED)
  install(FILES "${MORVAX_PYTHON_DIR}/morvax_wrapper/${_morvax_file}"
          DESTINATION "${MORVAX_PYTHON_INSTALL_DIR}/morvax_wrapper")
endforeach()
install(FILES "${PROJECT_BINARY_DIR}/python_install/_location.py"
        DESTINATION "${MORVAX_PYTHON_INSTALL_DIR}/morvax_wrapper")
# The wheel, for virtual environments: pip install --no-index <prefix>/share/morvax_wrapper/*.whl
if(TARGET morvax_python_wheel)
  install(DIRECTORY "${MORVAX_PYTHON_WHEEL_DIR}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/morvax_wrapper"
          FILES_MATCHING PATTERN "*.whl")
endif()
endif()
