# Release packages (cpack in the build tree) of whatever the install rules
# install:
#   Windows: morvax_wrapper-<version>-win64.zip   (bin/, include/, lib/, share/, README)
#   Linux:   morvax_wrapper-<version>-Linux.tar.gz, one relocatable tree, and
#            the Debian packages of the table below, one per package.
# The README (the zip's own, for Windows users) and a LICENSE, once the
# project has one, go in the zip's top folder; on Linux README.md goes into
# share/doc/<package>/.

set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "morvax_wrapper developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Flat C interface to the morvax camera SDK, with a simulated camera and demos")
# MORVAX_PACKAGE_MAINTAINER: cmake/MorvaxOptions.cmake.
set(CPACK_PACKAGE_CONTACT "${MORVAX_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
# Stripping removes the symbol tables only: the dynamic symbols, the
# machine code and the shadow-stack note the binary tests read stay.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

set(_morvax_documents "${PROJECT_SOURCE_DIR}/README.md")
if(EXISTS "${PROJECT_SOURCE_DIR}/LICENSE")
  list(APPEND _morvax_documents "${PROJECT_SOURCE_DIR}/LICENSE")
  set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  # The zip's README is its users' own (cmake/windows_readme.md.in), made
  # with the sections it shares with README.md; it describes the parts of
  # the zip this build makes.
  set(MORVAX_WINDOWS_README "${PROJECT_BINARY_DIR}/windows_readme/README.md")
  set(_morvax_readme_features "")
  foreach(_morvax_feature demos:single_frame_demo csharp:morvax_dotnet
                          python:morvax_python_wheel alpaca:morvax_alpaca
                          capture:morvax_capture)
    string(REPLACE ":" ";" _morvax_feature "${_morvax_feature}")
    list(GET _morvax_feature 1 _morvax_target)
    if(TARGET ${_morvax_target})
      list(GET _morvax_feature 0 _morvax_name)
      list(APPEND _morvax_readme_features ${_morvax_name})
    endif()
  endforeach()
  list(JOIN _morvax_readme_features "," _morvax_readme_features)
  add_custom_command(OUTPUT "${MORVAX_WINDOWS_README}"
    COMMAND "${CMAKE_COMMAND}" "-DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/windows_readme.md.in"
            "-DREADME=${PROJECT_SOURCE_DIR}/README.md" "-DOUTPUT=${MORVAX_WINDOWS_README}"
            "-DVERSION=${PROJECT_VERSION}" "-DEXPORTS=${MORVAX_EXPORT_COUNT}"
            "-DFEATURES=${_morvax_readme_features}"
            -P "${CMAKE_CURRENT_LIST_DIR}/morvax_windows_readme.cmake"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/windows_readme.md.in" "${PROJECT_SOURCE_DIR}/README.md"
            "${CMAKE_CURRENT_LIST_DIR}/morvax_windows_readme.cmake"
    COMMENT "The Windows README, from its template and README.md")
  add_custom_target(morvax_windows_readme ALL DEPENDS "${MORVAX_WINDOWS_README}")
  list(REMOVE_ITEM _morvax_documents "${PROJECT_SOURCE_DIR}/README.md")
  install(FILES "${MORVAX_WINDOWS_README}" ${_morvax_documents} DESTINATION . COMPONENT doc)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR "TGZ;DEB")
# The copyright file and the changelog every Debian package carries.
string(TIMESTAMP MORVAX_COPYRIGHT_YEARS "%Y" UTC)  # SOURCE_DATE_EPOCH, when set
string(TIMESTAMP MORVAX_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_morvax_debian "${PROJECT_BINARY_DIR}/debian")
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in" "${_morvax_debian}/copyright" @ONLY)
if(EXISTS "${PROJECT_SOURCE_DIR}/LICENSE")
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _morvax_license)
  file(APPEND "${_morvax_debian}/copyright" "\n${_morvax_license}")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in" "${_morvax_debian}/changelog" @ONLY)
find_program(MORVAX_GZIP NAMES gzip REQUIRED)
execute_process(COMMAND "${MORVAX_GZIP}" -9nc "${_morvax_debian}/changelog"
                OUTPUT_FILE "${_morvax_debian}/changelog.gz" RESULT_VARIABLE _morvax_rc)
if(NOT _morvax_rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${_morvax_debian}/changelog")
endif()
# Installed libraries tell dpkg to run ldconfig (its trigger), instead of
# calling it from maintainer scripts.
file(WRITE "${_morvax_debian}/triggers" "activate-noawait ldconfig\n")
# cpack writes maintainer scripts calling ldconfig for packages holding a
# library under /usr/lib, unless the package brings its own: these, which
# leave it to the trigger.
foreach(_morvax_script postinst postrm)
  file(WRITE "${_morvax_debian}/${_morvax_script}"
       "#!/bin/sh\n# ldconfig runs through this package's trigger (activate-noawait ldconfig).\nset -e\nexit 0\n")
  file(CHMOD "${_morvax_debian}/${_morvax_script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
# The simulated camera's ld.so.conf.d file is configuration: a conffile.
file(WRITE "${_morvax_debian}/conffiles" "/etc/ld.so.conf.d/${MORVAX_SIM_LD_SO_CONF}\n")

# The tree (install, .tar.gz): the README and the copyright in one folder.
install(FILES ${_morvax_documents} "${_morvax_debian}/copyright"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/morvax-wrapper" COMPONENT doc)

# The Debian packages, split as Debian does: for each group, its package,
# section, components (comma-separated), Depends ("V" is this version) and
# summary; its extended description is _morvax_description_<group>.  The
# *_system components are the .deb's own layout (MorvaxInstall.cmake).
set(_morvax_groups library dev sim tools indi python cil)
set(_morvax_package_library libmorvax-wrapper1 libs library
    "morvax-sim | morvax-sdk" "flat C interface to the morvax camera SDK")
# The -dev package's CMake package names the simulated camera (morvax::sdk)
# and checks that its file is there: it needs morvax-sim, which yields to a
# real SDK at run time.
set(_morvax_package_dev libmorvax-wrapper-dev libdevel "dev,dev_system"
    "libmorvax-wrapper1 (= V), morvax-sim (= V)" "flat C interface to the morvax camera SDK - development files")
set(_morvax_package_sim morvax-sim libs sim_system
    "" "simulated morvax camera, used when no real SDK is installed")
set(_morvax_package_tools morvax-tools science "tools,demos_system"
    "libmorvax-wrapper1 (= V)" "capture tool and demo programs for morvax cameras")
set(_morvax_package_indi indi-morvax science indi
    "libmorvax-wrapper1 (= V)" "INDI driver for morvax cameras")
set(_morvax_package_python python3-morvax-wrapper python python
    "python3, libmorvax-wrapper1 (= V)" "Python 3 binding of the morvax_wrapper camera library")
set(_morvax_package_cil libmorvax-wrapper-cil cli-mono cil
    "libmorvax-wrapper1 (= V), mono-runtime" "C# binding of the morvax_wrapper camera library")
set(_morvax_description_library
"The morvax_wrapper library puts the morvax camera SDK's operations behind ${MORVAX_EXPORT_COUNT}
plain C functions with undecorated names, so that C and C++ programs and
foreign-function users (Python ctypes, C# P/Invoke, LabVIEW, MATLAB) can
bind them by name. Each function forwards to one SDK operation.
.
It needs an SDK library named libmorvax.so: the camera maker's, or the
simulated camera of the morvax-sim package.")
set(_morvax_description_dev
"The header morvax_wrapper.h, the development link libmorvax_wrapper.so,
the CMake package (find_package(morvax_wrapper), target morvax::wrapper)
and the pkg-config file morvax_wrapper.pc.")
set(_morvax_description_sim
"A simulated morvax camera, built as the SDK library libmorvax.so itself: a
star field with noise, real exposure and readout timing, live streams, a
cooler, binning and regions, and scripted faults (MORVAX_SIM_SCENARIO).
.
It is installed in a private folder that the dynamic linker searches last,
so programs use it only when no real SDK library is installed in a system
folder; LD_LIBRARY_PATH set to that folder chooses it explicitly.")
set(_morvax_description_tools
"morvax_capture takes single frames or live series from a morvax camera
and writes them as FITS files with PNG previews. The demo programs
single_frame_demo and live_demo, in /usr/libexec/morvax-wrapper, report
every library call of a single-frame and a live capture.")
if(TARGET morvax_alpaca)
  string(APPEND _morvax_description_tools "
.
morvax_alpaca serves the cameras as ASCOM Alpaca camera devices, for
Alpaca clients on this machine or the network.")
endif()
set(_morvax_description_indi
"indi_morvax_ccd puts a morvax camera on the INDI bus, for KStars/Ekos and
every INDI client: exposures, binning, regions, cooling, gain and offset,
video streams and recording. It is started by indiserver.")
set(_morvax_description_python
"The Python package morvax_wrapper: cameras, single frames and live
streams (as numpy arrays with python3-numpy), settings and errors as
Python objects, over the morvax_wrapper library. A wheel for virtual
environments is in /usr/share/morvax_wrapper.")
set(_morvax_description_cil
"Morvax.Wrapper.dll: P/Invoke declarations of the morvax_wrapper library
and a small managed layer, for C# programs run with mono.")

# Lintian's findings that hold by design, each with its reason.
set(_morvax_empty_scripts
"# cpack writes postinst and postrm calling ldconfig for a package with a
# library under /usr/lib unless it brings its own: these do nothing, and
# ldconfig runs through the package's trigger, as lintian asks.
maintainer-script-empty [postinst]
maintainer-script-empty [postrm]")
set(_morvax_overrides_library
"# The wrapper is pure forwarding: each export jumps to the SDK, and the
# library links no C runtime at all, by design.
library-not-linked-against-libc [usr/${CMAKE_INSTALL_LIBDIR}/libmorvax_wrapper.so.1]
${_morvax_empty_scripts}")
set(_morvax_overrides_sim
"${_morvax_empty_scripts}
# The simulated camera stands in for a library that is not packaged: its
# private folder is registered last, so that a real SDK always wins.
package-modifies-ld.so-search-path [etc/ld.so.conf.d/${MORVAX_SIM_LD_SO_CONF}]
# Its library is in that private folder, which ldconfig reads through the
# ld.so.conf.d file: ldconfig must run when it comes or goes.
package-has-unnecessary-activation-of-ldconfig-trigger")
set(_morvax_overrides_dev
"# The libraries are in /usr/lib, not the multiarch folder: the packages
# hold the same tree as the relocatable .tar.gz and cmake --install.
pkg-config-unavailable-for-cross-compilation [usr/${MORVAX_PKGCONFIG_INSTALL_DIR}/morvax_wrapper.pc]")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries satisfy each other (Depends above).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/lib")
# The shlibs file is the public library's alone, written here: cpack's
# own (CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS, for every package at once)
# would warn on the simulated camera, which has no SONAME as the SDK it
# stands in for has none, and which no package links against (Debian asks
# no shlibs entry of a private library in its own folder).
get_target_property(_morvax_soversion morvax_wrapper SOVERSION)
list(GET _morvax_package_library 0 _morvax_library_package)
file(WRITE "${_morvax_debian}/shlibs"
     "libmorvax_wrapper ${_morvax_soversion} ${_morvax_library_package} (>= ${PROJECT_VERSION})\n")
set(MORVAX_DEB_COMPONENTS "")
set(MORVAX_DEB_PACKAGES "")
get_cmake_property(_morvax_known_components COMPONENTS)
foreach(_group IN LISTS _morvax_groups)
  list(GET _morvax_package_${_group} 0 _package)
  list(GET _morvax_package_${_group} 1 _section)
  list(GET _morvax_package_${_group} 2 _components)
  list(GET _morvax_package_${_group} 3 _depends)
  list(GET _morvax_package_${_group} 4 _summary)
  string(REPLACE "," ";" _components "${_components}")
  # A component that is off (no Python, no mono, no INDI) has no package.
  list(GET _components 0 _main)
  if(NOT _main IN_LIST _morvax_known_components)
    continue()
  endif()
  string(TOUPPER "${_group}" _upper)
  # Each package's own copyright and changelog, and its lintian overrides.
  set(_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}")
  set(_files "${_morvax_debian}/copyright" "${_morvax_debian}/changelog.gz")
  if(_group STREQUAL "library")
    list(APPEND _files ${_morvax_documents})
  endif()
  install(FILES ${_files} DESTINATION "${_doc}" COMPONENT doc_${_group} EXCLUDE_FROM_ALL)
  if(DEFINED _morvax_overrides_${_group})
    file(WRITE "${_morvax_debian}/${_package}.lintian-overrides" "${_morvax_overrides_${_group}}\n")
    install(FILES "${_morvax_debian}/${_package}.lintian-overrides"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME "${_package}"
            COMPONENT doc_${_group} EXCLUDE_FROM_ALL)
  endif()
  foreach(_component IN LISTS _components ITEMS doc_${_group})
    string(TOUPPER "${_component}" _component_upper)
    set(CPACK_COMPONENT_${_component_upper}_GROUP ${_group})
    list(APPEND MORVAX_DEB_COMPONENTS ${_component})
  endforeach()
  list(APPEND MORVAX_DEB_PACKAGES ${_package})
  set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME "${_package}")
  set(CPACK_DEBIAN_${_upper}_PACKAGE_SECTION "${_section}")
  string(REPLACE "(= V)" "(= ${PROJECT_VERSION})" _depends "${_depends}")
  set(CPACK_DEBIAN_${_upper}_PACKAGE_DEPENDS "${_depends}")
  set(CPACK_DEBIAN_${_upper}_DESCRIPTION "${_summary}\n${_morvax_description_${_group}}")
  # Packages with a shared library in a folder ldconfig reads: its trigger.
  if(_group STREQUAL "library" OR _group STREQUAL "sim")
    set(CPACK_DEBIAN_${_upper}_PACKAGE_CONTROL_EXTRA
        "${_morvax_debian}/triggers" "${_morvax_debian}/postinst" "${_morvax_debian}/postrm")
  endif()
endforeach()
list(APPEND CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA "${_morvax_debian}/shlibs")
list(APPEND CPACK_DEBIAN_SIM_PACKAGE_CONTROL_EXTRA "${_morvax_debian}/conffiles")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-numpy")
set(MORVAX_DEB_PACKAGES "${MORVAX_DEB_PACKAGES}" CACHE INTERNAL "The Debian packages cpack makes")
# The .tar.gz takes the tree (all components but the .deb's system ones:
# the install without a component), the .deb only the components above.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/MorvaxCPackOptions.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" "\
if(CPACK_GENERATOR STREQUAL \"DEB\")
  set(CPACK_COMPONENTS_ALL ${MORVAX_DEB_COMPONENTS})
  # Each package's summary is its own (else cpack puts the project's first).
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
")
include(CPack)
