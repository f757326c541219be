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

# Every rule names its component: the Debian packages are made of them
# (cmake/MorvaxPackaging.cmake).  A plain `cmake --install`, the .tar.gz and
# the zip hold all components but the system-only ones below, which only the
# .deb packages take (EXCLUDE_FROM_ALL).
# MORVAX_PRODUCTS: every target installed here, the list of products that
# must never link a test double (morvax_forbid_links in CMakeLists.txt).
set(MORVAX_PRODUCTS morvax_wrapper morvax)
# (Their EXPORT_NAMEs are set beside their aliases, in CMakeLists.txt.)
install(TARGETS morvax_wrapper EXPORT morvax_wrapper_targets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT library
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/wrapper/morvax_wrapper.h"
              "${MORVAX_GENERATED_INCLUDE_DIR}/morvax_wrapper_version.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)

# In a tree of its own (the install, the archives) the SDK library goes
# beside the wrapper, where the wrapper looks first ($ORIGIN on ELF, the
# DLL's folder on Windows).
install(TARGETS morvax EXPORT morvax_wrapper_targets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT sim
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT sim
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT sim)
install(EXPORT morvax_wrapper_targets
  NAMESPACE morvax::
  FILE morvax_wrapperTargets.cmake
  DESTINATION "${MORVAX_CMAKE_INSTALL_DIR}" COMPONENT dev_tree)

# On a Debian system the simulated camera must not sit in the system library
# folder under the real SDK's name.  It goes into a private folder that
# ld.so.conf.d names last (after libc.conf and <multiarch>.conf), so that
# ldconfig binds libmorvax.so to it only when no real SDK is installed in a
# system folder; LD_LIBRARY_PATH=<that folder> chooses it explicitly.  The
# wrapper is not rebuilt: its $ORIGIN search is unchanged.
if(NOT WIN32)
  set(MORVAX_SIM_PRIVATE_DIR "${CMAKE_INSTALL_LIBDIR}/morvax-sim"
      CACHE STRING "The simulated camera's private folder in the Debian packages, relative to /usr")
  set(MORVAX_SIM_LD_SO_CONF "zz_morvax-sim.conf")
  install(TARGETS morvax EXPORT morvax_wrapper_system_targets
    LIBRARY DESTINATION "${MORVAX_SIM_PRIVATE_DIR}" COMPONENT sim_system EXCLUDE_FROM_ALL)
  # (This second rule of the wrapper only completes the system export: its
  # component is in no package, the library component installs the file.)
  install(TARGETS morvax_wrapper EXPORT morvax_wrapper_system_targets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library_system EXCLUDE_FROM_ALL
      NAMELINK_COMPONENT dev_system
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  file(WRITE "${PROJECT_BINARY_DIR}/debian/${MORVAX_SIM_LD_SO_CONF}"
       "# morvax-sim: the simulated camera, used when no real morvax SDK is installed\n"
       "/usr/${MORVAX_SIM_PRIVATE_DIR}\n")
  install(FILES "${PROJECT_BINARY_DIR}/debian/${MORVAX_SIM_LD_SO_CONF}"
          DESTINATION /etc/ld.so.conf.d COMPONENT sim_system EXCLUDE_FROM_ALL)
  # The CMake package of the system layout, in a file of its own (the
  # other names the tree's): morvax::sdk is the simulated camera in its
  # private folder.
  install(EXPORT morvax_wrapper_system_targets
    NAMESPACE morvax::
    FILE morvax_wrapperSystemTargets.cmake
    DESTINATION "${MORVAX_CMAKE_INSTALL_DIR}" COMPONENT dev_system EXCLUDE_FROM_ALL)
endif()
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
  DESTINATION "${MORVAX_CMAKE_INSTALL_DIR}" COMPONENT dev)

# The .pc file finds the prefix from its own place, so the tree can be
# installed anywhere (cmake --install --prefix) or moved afterwards.
file(RELATIVE_PATH _morvax_pc_to_prefix
     "/prefix/${MORVAX_PKGCONFIG_INSTALL_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" _morvax_pc_to_prefix "${_morvax_pc_to_prefix}")
set(MORVAX_PC_PREFIX "\${pcfiledir}/${_morvax_pc_to_prefix}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/morvax_wrapper.pc.in"
               "${PROJECT_BINARY_DIR}/morvax_wrapper.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/morvax_wrapper.pc"
        DESTINATION "${MORVAX_PKGCONFIG_INSTALL_DIR}" COMPONENT dev)

# The programs: name, component, and the one-line summary of its manual page
# (made by help2man from the program's --help; "-" for none).  The demos
# take no options and print no help: in the .deb they live in a folder of
# their own (libexec), not on every user's PATH.  A new program is one line.
set(MORVAX_PROGRAMS
  "morvax_capture|tools|capture frames from a morvax camera to FITS files"
  "single_frame_demo|demos|-"
  "live_demo|demos|-"
  "indi_morvax_ccd|indi|INDI driver for morvax cameras"
  "morvax_alpaca|tools|ASCOM Alpaca server for morvax cameras"  # when alpaca/ is built
)
# MORVAX_MANUAL_PAGES: whether they are made (the package checks need them).
set(MORVAX_MANUAL_PAGES OFF)
if(MORVAX_BUILD_DOCS AND NOT WIN32)
  morvax_find_tool(MORVAX_HELP2MAN NAMES help2man DEBIAN help2man FOR "the programs' manual pages")
  if(MORVAX_HELP2MAN)
    find_program(MORVAX_GZIP NAMES gzip REQUIRED)
    set(MORVAX_MANUAL_PAGES ON)
  endif()
endif()
file(RELATIVE_PATH _morvax_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
set(_morvax_demo_system_dir "${CMAKE_INSTALL_LIBEXECDIR}/morvax-wrapper")
foreach(_morvax_entry IN LISTS MORVAX_PROGRAMS)
  string(REPLACE "|" ";" _morvax_entry "${_morvax_entry}")
  list(GET _morvax_entry 0 _morvax_program)
  list(GET _morvax_entry 1 _morvax_component)
  list(GET _morvax_entry 2 _morvax_summary)
  if(NOT TARGET ${_morvax_program})
    continue()
  endif()
  set_target_properties(${_morvax_program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_morvax_bin_to_lib}")
  install(TARGETS ${_morvax_program} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
          COMPONENT ${_morvax_component})
  list(APPEND MORVAX_PRODUCTS ${_morvax_program})
  if(WIN32)
    continue()
  endif()
  if(_morvax_component STREQUAL "demos")
    # The same program in the system's libexec, where the system's own
    # search finds the library: no search path of its own.
    install(TARGETS ${_morvax_program} RUNTIME DESTINATION "${_morvax_demo_system_dir}"
            COMPONENT demos_system EXCLUDE_FROM_ALL)
    install(CODE "file(RPATH_REMOVE
      FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_morvax_demo_system_dir}/$<TARGET_FILE_NAME:${_morvax_program}>\")"
      COMPONENT demos_system EXCLUDE_FROM_ALL)
  endif()
  if(_morvax_summary STREQUAL "-" OR NOT MORVAX_MANUAL_PAGES)
    continue()
  endif()
  # help2man runs the built program; HOME is a folder of the build, as an
  # INDI driver saves its configuration there on exit.
  set(_morvax_man "${PROJECT_BINARY_DIR}/man/${_morvax_program}.1")
  set(_morvax_man_include "")
  if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/man/${_morvax_program}.h2m")
    set(_morvax_man_include "${CMAKE_CURRENT_LIST_DIR}/man/${_morvax_program}.h2m")
  endif()
  add_custom_command(OUTPUT "${_morvax_man}.gz"
    COMMAND "${CMAKE_COMMAND}" -DHELP2MAN=${MORVAX_HELP2MAN} -DGZIP=${MORVAX_GZIP}
            "-DPROGRAM=$<TARGET_FILE:${_morvax_program}>" "-DSUMMARY=${_morvax_summary}"
            -DVERSION=${PROJECT_VERSION} "-DOUTPUT=${_morvax_man}"
            -P "${CMAKE_CURRENT_LIST_DIR}/morvax_manual_page.cmake"
    DEPENDS ${_morvax_program} "${CMAKE_CURRENT_LIST_DIR}/morvax_manual_page.cmake"
            ${_morvax_man_include}
    COMMENT "Manual page of ${_morvax_program} (help2man)")
  add_custom_target(${_morvax_program}_manual_page ALL DEPENDS "${_morvax_man}.gz")
  install(FILES "${_morvax_man}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
          COMPONENT ${_morvax_component})
endforeach()
# The INDI driver's description, where KStars looks for it.
if(TARGET indi_morvax_ccd)
  install(FILES "${MORVAX_INDI_DRIVER_XML}" DESTINATION "${CMAKE_INSTALL_DATADIR}/indi"
          COMPONENT indi)
endif()

if(MORVAX_BUILD_PYTHON)
# The Python package, with a _location.py pointing at the installed library.
# Not on Windows: no Windows Python reads a dist-packages folder; the wheel
# below is the package there.
if(NOT WIN32)
set(MORVAX_PYTHON_INSTALL_DIR "lib/python3/dist-packages"
    CACHE STRING "Where the Python package goes, relative to the prefix")
set(_morvax_library_dir "${CMAKE_INSTALL_LIBDIR}")
# The library by its SONAME file, which the library package itself holds
# (the development link is the -dev package's).
set(_morvax_library_name "$<TARGET_SONAME_FILE_NAME:morvax_wrapper>")
file(RELATIVE_PATH _morvax_py_to_lib
     "/prefix/${MORVAX_PYTHON_INSTALL_DIR}/morvax_wrapper" "/prefix/${_morvax_library_dir}")
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/python_install/_location.py" CONTENT
"\"\"\"Where the installed library is, relative to this package.\"\"\"
LIBRARY_DIR = \"${_morvax_py_to_lib}\"
LIBRARY_NAME = \"${_morvax_library_name}\"
")
foreach(_morvax_file IN LISTS MORVAX_PYTHON_SOURCES MORVAX_PYTHON_GENERATED)
  install(FILES "${MORVAX_PYTHON_DIR}/morvax_wrapper/${_morvax_file}"
          DESTINATION "${MORVAX_PYTHON_INSTALL_DIR}/morvax_wrapper" COMPONENT python)
endforeach()
install(FILES "${PROJECT_BINARY_DIR}/python_install/_location.py"
        DESTINATION "${MORVAX_PYTHON_INSTALL_DIR}/morvax_wrapper" COMPONENT python)
endif()
# The wheel, for virtual environments: pip install --no-index <prefix>/share/morvax_wrapper/*.whl
if(TARGET morvax_python_wheel)
  install(DIRECTORY "${MORVAX_PYTHON_WHEEL_DIR}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/morvax_wrapper"
          COMPONENT python FILES_MATCHING PATTERN "*.whl")
endif()
endif()
