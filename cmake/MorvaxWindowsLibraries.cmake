# The capture tool's libraries in the Windows build.  Debian has CFITSIO,
# libpng and libdeflate for Linux only: they are built here with the cross
# compiler from Debian's own source packages, fetched by apt-get source
# through a source list of this build tree's own that names Debian's
# archive alone (signed by its keyring), once per build tree, when the
# build is configured (about 35 s on 2 CPUs).  zlib is Debian's
# libz-mingw-w64-dev.  All are static: the .exe needs no DLL of theirs.
# Gives the targets the capture tool links: PkgConfig::CFITSIO, PNG::PNG
# and PkgConfig::LIBDEFLATE.
set(_morvax_libs "${PROJECT_BINARY_DIR}/windows_libraries")
set(_morvax_libs_packages cfitsio libpng1.6 libdeflate)
set(_morvax_libs_prefix "${_morvax_libs}/install")
set(_morvax_libs_jobs 4)  # a machine shared by several builds

find_library(MORVAX_MINGW_ZLIB NAMES libz.a)
find_path(MORVAX_MINGW_ZLIB_INCLUDE zlib.h)
if(NOT MORVAX_MINGW_ZLIB OR NOT MORVAX_MINGW_ZLIB_INCLUDE)
  message(FATAL_ERROR "MORVAX_BUILD_CAPTURE is ON and needs zlib for mingw-w64: install the "
                      "Debian package libz-mingw-w64-dev (scripts/install-deps.sh --windows), "
                      "or configure with -DMORVAX_BUILD_CAPTURE=OFF")
endif()

function(_morvax_libs_run what)
  string(MAKE_C_IDENTIFIER "${what}" log)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
                  OUTPUT_FILE "${_morvax_libs}/${log}.log" ERROR_FILE "${_morvax_libs}/${log}.log")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The capture tool's libraries for Windows: ${what} failed (${rc}); see "
                        "${_morvax_libs}/${log}.log, or configure with -DMORVAX_BUILD_CAPTURE=OFF")
  endif()
endfunction()

if(NOT EXISTS "${_morvax_libs}/built")
  message(STATUS "Building CFITSIO, libpng and libdeflate for Windows from Debian's sources")
  file(REMOVE_RECURSE "${_morvax_libs}")
  file(MAKE_DIRECTORY "${_morvax_libs}/apt/lists/partial" "${_morvax_libs}/apt/parts"
                      "${_morvax_libs}/apt/cache" "${_morvax_libs}/src" "${_morvax_libs_prefix}/lib"
                      "${_morvax_libs_prefix}/include")
  find_program(MORVAX_APT_GET apt-get)
  find_program(MORVAX_DPKG_SOURCE dpkg-source)
  find_program(MORVAX_MAKE NAMES make gmake)
  set(_morvax_keyring /usr/share/keyrings/debian-archive-keyring.gpg)
  if(NOT MORVAX_APT_GET OR NOT MORVAX_DPKG_SOURCE OR NOT MORVAX_MAKE OR NOT EXISTS "${_morvax_keyring}")
    message(FATAL_ERROR "MORVAX_BUILD_CAPTURE is ON for Windows and builds its libraries from "
                        "Debian's source packages: it needs apt-get, dpkg-source (dpkg-dev), make "
                        "and debian-archive-keyring, or configure with -DMORVAX_BUILD_CAPTURE=OFF")
  endif()
  file(STRINGS /etc/os-release _morvax_codename REGEX "^VERSION_CODENAME=")
  string(REGEX REPLACE "^VERSION_CODENAME=\"?([a-z]+)\"?$" "\\1" _morvax_codename "${_morvax_codename}")
  if(NOT _morvax_codename)
    message(FATAL_ERROR "The capture tool's libraries for Windows: /etc/os-release names no "
                        "Debian release")
  endif()
  file(WRITE "${_morvax_libs}/apt/sources.list"
       "deb-src [signed-by=${_morvax_keyring}] http://deb.debian.org/debian ${_morvax_codename} main\n")
  set(_morvax_apt "${MORVAX_APT_GET}" -q -o "Dir::Etc::SourceList=${_morvax_libs}/apt/sources.list"
      -o "Dir::Etc::SourceParts=${_morvax_libs}/apt/parts" -o "Dir::State::Lists=${_morvax_libs}/apt/lists"
      -o "Dir::Cache=${_morvax_libs}/apt/cache" -o APT::Sandbox::User=root)
  _morvax_libs_run("apt-get update" ${_morvax_apt} update)
  _morvax_libs_run("apt-get source" "${CMAKE_COMMAND}" -E chdir "${_morvax_libs}/src"
                   ${_morvax_apt} source ${_morvax_libs_packages})
  foreach(_morvax_package cfitsio libpng1.6 libdeflate)
    file(GLOB _morvax_dir LIST_DIRECTORIES true "${_morvax_libs}/src/${_morvax_package}-[0-9]*")
    list(FILTER _morvax_dir EXCLUDE REGEX "\\.(tar|dsc|gz|xz|bz2)")
    if(NOT _morvax_dir)
      message(FATAL_ERROR "apt-get source unpacked no ${_morvax_package} in ${_morvax_libs}/src")
    endif()
    set(_morvax_src_${_morvax_package} "${_morvax_dir}")
  endforeach()

  # libdeflate: its own Makefile, the static library alone.
  _morvax_libs_run("libdeflate" "${MORVAX_MAKE}" -C "${_morvax_src_libdeflate}"
                   -j${_morvax_libs_jobs} "CC=${CMAKE_C_COMPILER}"
                   "AR=${CMAKE_AR}" libdeflatestatic.lib)
  file(COPY_FILE "${_morvax_src_libdeflate}/libdeflatestatic.lib"
       "${_morvax_libs_prefix}/lib/libdeflate.a")
  file(COPY "${_morvax_src_libdeflate}/libdeflate.h" DESTINATION "${_morvax_libs_prefix}/include")

  set(_morvax_cross "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}" -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_INSTALL_PREFIX=${_morvax_libs_prefix}" -DCMAKE_POLICY_DEFAULT_CMP0074=NEW
      "-DZLIB_LIBRARY=${MORVAX_MINGW_ZLIB}" "-DZLIB_INCLUDE_DIR=${MORVAX_MINGW_ZLIB_INCLUDE}")
  _morvax_libs_run("libpng configure" "${CMAKE_COMMAND}" -S "${_morvax_src_libpng1.6}"
                   -B "${_morvax_libs}/build-libpng" ${_morvax_cross} -DPNG_SHARED=OFF
                   -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF)
  _morvax_libs_run("libpng" "${CMAKE_COMMAND}" --build "${_morvax_libs}/build-libpng"
                   -j ${_morvax_libs_jobs} --target png_static)
  file(GLOB _morvax_png "${_morvax_libs}/build-libpng/libpng16*.a")
  file(COPY_FILE "${_morvax_png}" "${_morvax_libs_prefix}/lib/libpng16.a")
  file(COPY "${_morvax_src_libpng1.6}/png.h" "${_morvax_src_libpng1.6}/pngconf.h"
            "${_morvax_libs}/build-libpng/pnglibconf.h" DESTINATION "${_morvax_libs_prefix}/include")

  # CFITSIO without its Fortran wrappers (cfortran.h does not build with
  # mingw-w64's headers, and nothing here calls CFITSIO from Fortran).
  file(READ "${_morvax_src_cfitsio}/CMakeLists.txt" _morvax_text)
  string(REPLACE "f77_wrap1.c f77_wrap2.c f77_wrap3.c f77_wrap4.c" "" _morvax_text "${_morvax_text}")
  file(WRITE "${_morvax_src_cfitsio}/CMakeLists.txt" "${_morvax_text}")
  _morvax_libs_run("cfitsio configure" "${CMAKE_COMMAND}" -S "${_morvax_src_cfitsio}"
                   -B "${_morvax_libs}/build-cfitsio" ${_morvax_cross} -DBUILD_SHARED_LIBS=OFF
                   -DUSE_CURL=OFF -DUSE_PTHREADS=OFF -DTESTS=OFF -DUTILS=OFF)
  _morvax_libs_run("cfitsio" "${CMAKE_COMMAND}" --build "${_morvax_libs}/build-cfitsio"
                   -j ${_morvax_libs_jobs} --target cfitsio)
  file(COPY_FILE "${_morvax_libs}/build-cfitsio/libcfitsio.a" "${_morvax_libs_prefix}/lib/libcfitsio.a")
  file(COPY "${_morvax_src_cfitsio}/fitsio.h" "${_morvax_src_cfitsio}/longnam.h"
       DESTINATION "${_morvax_libs_prefix}/include")
  file(WRITE "${_morvax_libs}/built" "${_morvax_libs_packages}\n")
endif()

add_library(morvax_mingw_zlib STATIC IMPORTED GLOBAL)
set_target_properties(morvax_mingw_zlib PROPERTIES IMPORTED_LOCATION "${MORVAX_MINGW_ZLIB}"
                      INTERFACE_INCLUDE_DIRECTORIES "${MORVAX_MINGW_ZLIB_INCLUDE}")
foreach(_morvax_entry "PkgConfig::CFITSIO|libcfitsio.a" "PNG::PNG|libpng16.a"
                      "PkgConfig::LIBDEFLATE|libdeflate.a")
  string(REPLACE "|" ";" _morvax_entry "${_morvax_entry}")
  list(GET _morvax_entry 0 _morvax_target)
  list(GET _morvax_entry 1 _morvax_file)
  add_library(${_morvax_target} STATIC IMPORTED GLOBAL)
  set_target_properties(${_morvax_target} PROPERTIES
    IMPORTED_LOCATION "${_morvax_libs_prefix}/lib/${_morvax_file}"
    INTERFACE_INCLUDE_DIRECTORIES "${_morvax_libs_prefix}/include")
  if(NOT _morvax_file STREQUAL "libdeflate.a")
    set_target_properties(${_morvax_target} PROPERTIES INTERFACE_LINK_LIBRARIES morvax_mingw_zlib)
  endif()
endforeach()
