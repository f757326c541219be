# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCPACK=... -DDPKG_DEB=... -DVERSION=...
#       -DCONSUMERS=<consumers.cmake> -DCONSUMER_ARGS=<its -D arguments, |-separated>
#       [-DMCS=... -DMONO=... -DCSHARP_CONSUMER=PackageConsumer.cs]
#       -P check_linux_packages.cmake
# Makes the release packages (.tar.gz, .deb) into WORK_DIR, unpacks each
# into an empty folder (the .deb with dpkg-deb -x, never installed), reads
# the .deb's control fields, and builds and runs the consumers (CMake
# package, pkg-config, Python, morvax_capture, C# with MCS) and the demos
# from each unpacked tree alone.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
check_run(out "${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake"
          -B "${WORK_DIR}/packages")

function(one_package out pattern)
  file(GLOB found "${WORK_DIR}/packages/${pattern}")
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one package ${pattern}, found [${found}]")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
one_package(tgz "morvax_wrapper-${VERSION}-Linux.tar.gz")
one_package(deb "morvax-wrapper_${VERSION}_*.deb")

# The .tar.gz: one top folder named after the package, holding the tree.
file(MAKE_DIRECTORY "${WORK_DIR}/tgz")
check_run(out "${CMAKE_COMMAND}" -E chdir "${WORK_DIR}/tgz" "${CMAKE_COMMAND}" -E tar xf "${tgz}")
file(GLOB top RELATIVE "${WORK_DIR}/tgz" "${WORK_DIR}/tgz/*")
if(NOT top STREQUAL "morvax_wrapper-${VERSION}-Linux")
  message(FATAL_ERROR "the .tar.gz holds [${top}], not one folder morvax_wrapper-${VERSION}-Linux")
endif()

# The .deb: its fields, then its files under /usr.
check_run(architecture dpkg --print-architecture)
string(STRIP "${architecture}" architecture)
foreach(field Package=morvax-wrapper Version=${VERSION} Architecture=${architecture})
  string(REPLACE "=" ";" field "${field}")
  list(GET field 0 name)
  list(GET field 1 expected)
  check_run(value "${DPKG_DEB}" -f "${deb}" "${name}")
  string(STRIP "${value}" value)
  if(NOT value STREQUAL expected)
    check_fault(".deb field ${name} is '${value}', expected '${expected}'")
  endif()
endforeach()
check_run(depends "${DPKG_DEB}" -f "${deb}" Depends)
if(NOT depends MATCHES "(^|, )libc6 ")
  check_fault(".deb depends on [${depends}], without libc6")
endif()
check_run(out "${DPKG_DEB}" -x "${deb}" "${WORK_DIR}/deb")
file(GLOB top RELATIVE "${WORK_DIR}/deb" "${WORK_DIR}/deb/*")
if(NOT top STREQUAL "usr")
  check_fault("the .deb installs [${top}], not only /usr")
endif()

string(REPLACE "|" ";" consumer_args "${CONSUMER_ARGS}")
file(WRITE "${WORK_DIR}/scenario.json" "{\"time_scale\": 0}\n")
foreach(package tgz:${WORK_DIR}/tgz/morvax_wrapper-${VERSION}-Linux deb:${WORK_DIR}/deb/usr)
  string(REGEX MATCH "^([a-z]+):(.*)$" _ "${package}")
  set(name "${CMAKE_MATCH_1}")
  set(prefix "${CMAKE_MATCH_2}")
  if(NOT EXISTS "${prefix}/share/doc/morvax-wrapper/README.md")
    check_fault("${name}: no README in share/doc/morvax-wrapper")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${consumer_args} "-DPREFIX=${prefix}"
                          "-DWORK_DIR=${WORK_DIR}/${name}-consumers" -P "${CONSUMERS}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    check_fault("${name}: the consumers failed:\n${out}${err}")
  endif()
  # C#: the application folder holds it, the assembly with its .config and
  # the libraries, as on Windows; the library path unset.
  if(MCS)
    set(app "${WORK_DIR}/${name}-csharp")
    file(MAKE_DIRECTORY "${app}")
    file(GLOB libraries "${prefix}/${LIBDIR}/libmorvax_wrapper.so*" "${prefix}/${LIBDIR}/libmorvax.so*")
    file(COPY "${prefix}/${LIBDIR}/Morvax.Wrapper.dll" "${prefix}/${LIBDIR}/Morvax.Wrapper.dll.config"
         ${libraries} DESTINATION "${app}" FOLLOW_SYMLINK_CHAIN)
    check_run(out "${MCS}" -nologo "-r:${app}/Morvax.Wrapper.dll" "-out:${app}/consumer.exe"
              "${CSHARP_CONSUMER}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH
                            "MORVAX_SIM_SCENARIO=${WORK_DIR}/scenario.json" "${MONO}" "${app}/consumer.exe"
                    WORKING_DIRECTORY "${WORK_DIR}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "csharp: MVX-SIM-0001 3072x2048 16 bits\n")
      check_fault("${name}: the C# consumer exited with ${rc}, wrote [${out}] [${err}]")
    endif()
  endif()
  # The packaged demos, with the library path unset: they find the
  # package's libraries themselves.
  foreach(program single_frame_demo:22 live_demo:122)
    string(REPLACE ":" ";" program "${program}")
    list(GET program 0 demo)
    list(GET program 1 lines)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH
                            "MORVAX_SIM_SCENARIO=${WORK_DIR}/scenario.json" "${prefix}/bin/${demo}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX MATCHALL "\n" newlines "${out}")
    list(LENGTH newlines n)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT n EQUAL lines
       OR NOT out MATCHES "\nC_ReleaseMORVAXResource\\(\\) ret = 0\n$")
      check_fault("${name}: ${demo} exited with ${rc}, wrote ${n} lines [${out}] [${err}]")
    endif()
  endforeach()
endforeach()
check_finish("release packages ${tgz} and ${deb}")
