# cmake -P script: install, move the installed tree (it must not depend on
# where it was installed), then build and run consumers against it.  With
# -DPREFIX=<tree>, a tree unpacked from a release package is used instead;
# -DSDK_DIR=<folder under it> names where its SDK library is when that is
# not the library folder (the Debian packages' private folder of the
# simulated camera: chosen through LD_LIBRARY_PATH, as ldconfig has not
# been run on the unpacked tree).
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/run_helpers.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(stage "${WORK_DIR}/stage")
if(PREFIX)
  set(prefix "${PREFIX}")
else()
  set(prefix "${WORK_DIR}/prefix")
  run(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${stage}")
  file(RENAME "${stage}" "${prefix}")
  # The Debian packages' system files (ld.so.conf.d, libexec) are theirs alone.
  foreach(folder etc libexec ${SIM_PRIVATE_DIR})
    if(EXISTS "${prefix}/${folder}")
      message(FATAL_ERROR "the install holds ${folder}, which only the Debian packages may")
    endif()
  endforeach()
endif()

if(NOT SDK_DIR)
  set(SDK_DIR "${LIBDIR}")
endif()
foreach(file include/morvax_wrapper.h include/morvax_wrapper_version.h
             ${LIBDIR}/libmorvax_wrapper.so ${SDK_DIR}/libmorvax.so
             ${LIBDIR}/cmake/morvax_wrapper/morvax_wrapperConfig.cmake
             ${LIBDIR}/cmake/morvax_wrapper/morvax_wrapperConfigVersion.cmake
             ${LIBDIR}/pkgconfig/morvax_wrapper.pc
             ${PYTHON_DIR}/morvax_wrapper/__init__.py
             ${PYTHON_DIR}/morvax_wrapper/_exports.json)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# Nothing in the installed tree may point back into the build or the stage.
file(GLOB_RECURSE installed LIST_DIRECTORIES false "${prefix}/*.cmake" "${prefix}/*.pc"
     "${prefix}/*.py")
foreach(file IN LISTS installed)
  file(READ "${file}" content)
  foreach(path "${BUILD_DIR}" "${stage}")
    string(FIND "${content}" "${path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} names ${path}")
    endif()
  endforeach()
endforeach()

# The simulated camera, without waiting.
file(WRITE "${WORK_DIR}/scenario.json" "{\"time_scale\": 0}\n")
set(ENV{MORVAX_SIM_SCENARIO} "${WORK_DIR}/scenario.json")
if(SDK_DIR STREQUAL LIBDIR)
  unset(ENV{LD_LIBRARY_PATH})
else()
  set(ENV{LD_LIBRARY_PATH} "${prefix}/${SDK_DIR}")
endif()

# 1. CMake package: find_package(morvax_wrapper CONFIG), morvax::wrapper.
run(COMMAND "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${WORK_DIR}/cmake-consumer"
            -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-consumer")
check_consumers("${WORK_DIR}/cmake-consumer" "CMake package")

# 2. pkg-config, with the compiler alone.
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
run(COMMAND "${PKG_CONFIG}" --modversion morvax_wrapper OUTPUT version)
expect_match("${version}" "^${VERSION}$" "pkg-config version")
run(COMMAND "${PKG_CONFIG}" --variable=libdir morvax_wrapper OUTPUT libdir)
file(REAL_PATH "${libdir}" libdir)
file(REAL_PATH "${prefix}/${LIBDIR}" expected_libdir)
expect_match("${libdir}" "^${expected_libdir}$" "pkg-config libdir")
run(COMMAND "${PKG_CONFIG}" --cflags --libs morvax_wrapper OUTPUT flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY "${WORK_DIR}/pkg-config-consumer")
run(COMMAND "${C_COMPILER}" -std=c99 "${CONSUMER_DIR}/consumer.c" ${flags} "-Wl,-rpath,${libdir}"
            -o "${WORK_DIR}/pkg-config-consumer/consumer_c")
run(COMMAND "${CXX_COMPILER}" -std=c++17 "${CONSUMER_DIR}/consumer.cpp" ${flags}
            "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/pkg-config-consumer/consumer_cxx")
check_consumers("${WORK_DIR}/pkg-config-consumer" "pkg-config")

# 3. The installed Python package loads the installed library.
set(ENV{PYTHONPATH} "${prefix}/${PYTHON_DIR}")
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
run(COMMAND "${PYTHON}" -c
    "import morvax_wrapper as mw\nwith mw.Sdk() as sdk, sdk.open(0) as cam:\n    cam.configure(exposure_us=1000)\n    f = cam.single_frame()\nprint(mw.load()._name, f.width, f.height)"
    OUTPUT out)
file(REAL_PATH "${prefix}/${LIBDIR}/libmorvax_wrapper.so" expected_library)
expect_match("${out}" "^${expected_library} [1-9][0-9]* [1-9][0-9]*$" "Python")

# 4. The installed morvax_capture writes a FITS file.
if(CAPTURE)
  run(COMMAND "${prefix}/bin/morvax_capture" --exposure 1 "${WORK_DIR}/capture.fits" OUTPUT out)
  expect_match("${out}" "^wrote .*capture.fits \\([0-9]+x[0-9]+, 16 bits\\)$" "morvax_capture")
endif()

# 5. The installed INDI driver starts from the moved tree and describes its
# device (no server: its properties on standard output, then the input ends).
if(INDI)
  if(NOT EXISTS "${prefix}/share/indi/indi_morvax.xml")
    message(FATAL_ERROR "share/indi/indi_morvax.xml not installed")
  endif()
  file(WRITE "${WORK_DIR}/indi_input.xml" "<getProperties version=\"1.7\"/>\n")
  set(ENV{HOME} "${WORK_DIR}")  # INDI keeps its configuration folder there
  execute_process(COMMAND "${prefix}/bin/indi_morvax_ccd" INPUT_FILE "${WORK_DIR}/indi_input.xml"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err WORKING_DIRECTORY "${WORK_DIR}")
  string(REGEX MATCH "device='Morvax CCD'[^>]*name='CONNECTION'" found "${out}")
  expect_match("${found}" "CONNECTION" "indi_morvax_ccd")
endif()
