# cmake -DPACKAGES_DIR=... -DVERSION=... -DLIBDIR=... -DSIM_DIR=... -DWORK_DIR=...
#       -DDPKG_DEB=... -DCHECK=<check_binary.py and its arguments, |-separated>
#       -P check_packaged_binaries.cmake
# The packages' libraries are stripped: the binary checker must find in them
# what it finds in the build's (exactly the exports and imports, each
# export's one jump, the SONAME, the search path, the shadow-stack note).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
foreach(package libmorvax-wrapper1 morvax-sim)
  file(GLOB deb "${PACKAGES_DIR}/${package}_${VERSION}_*.deb")
  if(NOT deb)
    message(FATAL_ERROR "no ${package}_${VERSION}_*.deb in ${PACKAGES_DIR}")
  endif()
  check_run(out "${DPKG_DEB}" -x "${deb}" "${WORK_DIR}")
endforeach()
string(REPLACE "|" ";" check "${CHECK}")
foreach(library "--wrapper|usr/${LIBDIR}/libmorvax_wrapper.so.1" "--exact-sdk|usr/${SIM_DIR}/libmorvax.so")
  string(REPLACE "|" ";" library "${library}")
  list(GET library 0 option)
  list(GET library 1 file)
  execute_process(COMMAND ${check} ${option} "${WORK_DIR}/${file}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${file}: ${out}${err}")
  if(NOT rc EQUAL 0)
    check_fault("the packaged ${file} fails the binary check (${rc}): ${out}${err}")
  endif()
endforeach()
check_finish("the packaged libraries")
