# cmake -DPACKAGES_DIR=<made by make_linux_packages.cmake> -DWORK_DIR=... -DDPKG_DEB=...
#       -DVERSION=... -DLIBDIR=... -DSIM_DIR=... -DSIM_CONF=... -DDEB_PACKAGES=<a|b|...>
#       -DMAN_PROGRAMS=<a|b|...> -DCONSUMERS=<consumers.cmake> -DREADME=<README.md>
#       -DCONSUMER_ARGS=<its -D arguments, |-separated>
#       [-DMCS=... -DMONO=... -DCSHARP_CONSUMER=PackageConsumer.cs]
#       -P check_linux_packages.cmake
# Unpacks the release packages into empty folders (the .deb files with
# dpkg-deb -x, never installed): the .tar.gz's one tree, and the Debian
# packages' split (each file in one package, each package's control fields,
# documents and contents, the simulated camera in its private folder only,
# the README's package table naming each package's programs and libraries,
# the manual pages against the programs' --help), then builds and runs the
# consumers (CMake package, pkg-config, Python, morvax_capture, the INDI
# driver, C# with MCS) and the demos from each unpacked tree alone.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(one_package out pattern)
  file(GLOB found "${PACKAGES_DIR}/${pattern}")
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one package ${pattern}, found [${found}]")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
one_package(tgz "morvax_wrapper-${VERSION}-Linux.tar.gz")
file(GLOB debs RELATIVE "${PACKAGES_DIR}" "${PACKAGES_DIR}/*.deb")
string(REPLACE "|" ";" deb_packages "${DEB_PACKAGES}")
check_run(architecture dpkg --print-architecture)
string(STRIP "${architecture}" architecture)
set(expected_debs ${deb_packages})
list(TRANSFORM expected_debs APPEND "_${VERSION}_${architecture}.deb")
check_compare("the Debian packages made" "${expected_debs}" "${debs}")

# The .tar.gz: one top folder named after the package, holding the tree.
file(MAKE_DIRECTORY "${WORK_DIR}/tgz")
check_run(out "${CMAKE_COMMAND}" -E chdir "${WORK_DIR}/tgz" "${CMAKE_COMMAND}" -E tar xf "${tgz}")
file(GLOB top RELATIVE "${WORK_DIR}/tgz" "${WORK_DIR}/tgz/*")
if(NOT top STREQUAL "morvax_wrapper-${VERSION}-Linux")
  message(FATAL_ERROR "the .tar.gz holds [${top}], not one folder morvax_wrapper-${VERSION}-Linux")
endif()
set(tgz_prefix "${WORK_DIR}/tgz/morvax_wrapper-${VERSION}-Linux")
if(NOT EXISTS "${tgz_prefix}/share/doc/morvax-wrapper/README.md")
  check_fault("tgz: no README in share/doc/morvax-wrapper")
endif()
# Its layout is the install's: the SDK beside the wrapper, none of the
# Debian packages' system files (ld.so.conf.d, libexec).
file(GLOB top RELATIVE "${tgz_prefix}" "${tgz_prefix}/*")
check_compare("tgz: the tree's top folders" "bin;include;lib;share" "${top}")
if(NOT EXISTS "${tgz_prefix}/${LIBDIR}/libmorvax.so" OR EXISTS "${tgz_prefix}/${SIM_DIR}")
  check_fault("tgz: the simulated camera is not beside the wrapper alone")
endif()

# The Debian packages.  What each must hold (besides its documents), and the
# Depends it must declare (a regular expression).
set(sim_library "usr/${SIM_DIR}/libmorvax.so")
set(holds_libmorvax-wrapper1 "usr/${LIBDIR}/libmorvax_wrapper.so.1")
set(holds_libmorvax-wrapper-dev "usr/include/morvax_wrapper.h" "usr/include/morvax_wrapper_version.h"
    "usr/${LIBDIR}/libmorvax_wrapper.so" "usr/${LIBDIR}/pkgconfig/morvax_wrapper.pc"
    "usr/${LIBDIR}/cmake/morvax_wrapper/morvax_wrapperConfig.cmake")
set(holds_morvax-sim "${sim_library}" "etc/ld.so.conf.d/${SIM_CONF}")
set(holds_morvax-tools "usr/libexec/morvax-wrapper/single_frame_demo"
    "usr/libexec/morvax-wrapper/live_demo")
set(holds_python3-morvax-wrapper "usr/${LIBDIR}/python3/dist-packages/morvax_wrapper/__init__.py")
set(holds_indi-morvax "usr/share/indi/indi_morvax.xml")
set(holds_libmorvax-wrapper-cil "usr/${LIBDIR}/Morvax.Wrapper.dll")
set(version_regex "${VERSION}")
string(REPLACE "." "\\." version_regex "${VERSION}")
set(depends_libmorvax-wrapper1 "^morvax-sim \\| morvax-sdk$")
set(depends_libmorvax-wrapper-dev
    "^libmorvax-wrapper1 \\(= ${version_regex}\\), morvax-sim \\(= ${version_regex}\\)$")
set(depends_morvax-sim "^libc6 ")
set(depends_morvax-tools "^libmorvax-wrapper1 \\(= ${version_regex}\\), libc6 ")
set(depends_indi-morvax "^libmorvax-wrapper1 \\(= ${version_regex}\\), libc6 .*libindidriver")
set(depends_python3-morvax-wrapper "^python3, libmorvax-wrapper1 \\(= ${version_regex}\\)$")
set(depends_libmorvax-wrapper-cil "^libmorvax-wrapper1 \\(= ${version_regex}\\), mono-runtime$")
# The control files dpkg acts on: the library's shlibs, ldconfig's trigger,
# the conffile.
set(control_libmorvax-wrapper1
    "shlibs=libmorvax_wrapper 1 libmorvax-wrapper1 (>= ${VERSION})" "triggers=activate-noawait ldconfig")
set(control_morvax-sim "triggers=activate-noawait ldconfig" "conffiles=/etc/ld.so.conf.d/${SIM_CONF}")

file(READ "${README}" readme)
set(deb_root "${WORK_DIR}/deb")
set(all_files "")
foreach(package IN LISTS deb_packages)
  set(deb "${PACKAGES_DIR}/${package}_${VERSION}_${architecture}.deb")
  foreach(field Package=${package} Version=${VERSION} Architecture=${architecture})
    string(REPLACE "=" ";" field "${field}")
    list(GET field 0 name)
    list(GET field 1 expected)
    check_run(value "${DPKG_DEB}" -f "${deb}" "${name}")
    string(STRIP "${value}" value)
    if(NOT value STREQUAL expected)
      check_fault("${package}: field ${name} is '${value}', expected '${expected}'")
    endif()
  endforeach()
  check_run(depends "${DPKG_DEB}" -f "${deb}" Depends)
  string(STRIP "${depends}" depends)
  if(NOT depends MATCHES "${depends_${package}}")
    check_fault("${package}: Depends is '${depends}', not matching '${depends_${package}}'")
  endif()
  # Debian's description: a summary, then an extended description.
  check_run(description "${DPKG_DEB}" -f "${deb}" Description)
  if(NOT description MATCHES "^[^\n]+\n [^\n]+")
    check_fault("${package}: no extended description: [${description}]")
  endif()
  foreach(control IN LISTS control_${package})
    string(REGEX MATCH "^([a-z]+)=(.*)$" _ "${control}")
    check_run(content "${DPKG_DEB}" --info "${deb}" "${CMAKE_MATCH_1}")
    string(STRIP "${content}" content)
    if(NOT content STREQUAL CMAKE_MATCH_2)
      check_fault("${package}: control file ${CMAKE_MATCH_1} is [${content}], expected [${CMAKE_MATCH_2}]")
    endif()
  endforeach()
  # Its files: each in this package only; its copyright and changelog.
  execute_process(COMMAND "${DPKG_DEB}" --fsys-tarfile "${deb}" COMMAND tar -t
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list ${deb}")
  endif()
  check_lines("${listing}" entries)
  set(files "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\\./" "" entry "${entry}")
    if(entry MATCHES "/$" OR entry STREQUAL "")
      continue()
    endif()
    list(APPEND files "${entry}")
    if(entry IN_LIST all_files)
      check_fault("${package}: ${entry} is in another package too")
    endif()
    if(entry MATCHES "(^|/)libmorvax\\.so" AND NOT entry STREQUAL sim_library)
      check_fault("${package}: ${entry}: the SDK's name outside the simulated camera's folder")
    endif()
  endforeach()
  list(APPEND all_files ${files})
  # The README's package table names each program and library the package
  # holds, in the package's row.
  string(REGEX MATCH "\n\\| `${package}` \\|[^\n]*" row "${readme}")
  if(row STREQUAL "")
    check_fault("README: the package table has no row for ${package}")
  endif()
  foreach(file IN LISTS files)
    if(NOT file MATCHES "^usr/bin/|\\.so(\\.[0-9]+)*$")
      continue()
    endif()
    get_filename_component(name "${file}" NAME)
    string(REGEX REPLACE "([.+])" "\\\\\\1" name_regex "${name}")
    if(row AND NOT row MATCHES "[`/]${name_regex}`")
      check_fault("README: the package table's row for ${package} does not name ${name}, which it holds")
    endif()
  endforeach()
  foreach(file "usr/share/doc/${package}/copyright" "usr/share/doc/${package}/changelog.gz"
               ${holds_${package}})
    if(NOT file IN_LIST files)
      check_fault("${package}: does not hold ${file}")
    endif()
  endforeach()
  check_run(out "${DPKG_DEB}" -x "${deb}" "${deb_root}")
endforeach()
file(GLOB top RELATIVE "${deb_root}" "${deb_root}/*")
check_compare("the Debian packages' top folders" "etc;usr" "${top}")
# The private folder is named in ld.so.conf.d, and nothing else is.
file(READ "${deb_root}/etc/ld.so.conf.d/${SIM_CONF}" conf)
string(REGEX REPLACE "#[^\n]*\n" "" conf "${conf}")
if(NOT conf STREQUAL "/usr/${SIM_DIR}\n")
  check_fault("${SIM_CONF} names [${conf}], not only /usr/${SIM_DIR}")
endif()
# The changelog's entry is this version's.
execute_process(COMMAND gzip -dc "${deb_root}/usr/share/doc/morvax-sim/changelog.gz"
                OUTPUT_VARIABLE changelog RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT changelog MATCHES "^morvax-wrapper \\(${version_regex}\\) ")
  check_fault("changelog.gz does not begin with version ${VERSION}: [${changelog}]")
endif()

# The manual pages: one per program on the PATH, in both trees, made from
# the program's --help as it is: every option that --help lists is on its
# page.  (A driver's --help is its framework's usage, on standard error.)
string(REPLACE "|" ";" man_programs "${MAN_PROGRAMS}")
file(GLOB on_path RELATIVE "${deb_root}/usr/bin" "${deb_root}/usr/bin/*")
check_compare("the programs in /usr/bin, each with its manual page" "${man_programs}" "${on_path}")
file(WRITE "${WORK_DIR}/home/input" "")  # a driver's protocol input: none
foreach(tree "tgz|${tgz_prefix}|--unset=LD_LIBRARY_PATH"
             "deb|${deb_root}/usr|LD_LIBRARY_PATH=${deb_root}/usr/${SIM_DIR}")
  string(REPLACE "|" ";" tree "${tree}")
  list(GET tree 0 name)
  list(GET tree 1 prefix)
  list(GET tree 2 library_path)
  file(GLOB pages RELATIVE "${prefix}/share/man/man1" "${prefix}/share/man/man1/*")
  set(expected_pages ${man_programs})
  list(TRANSFORM expected_pages APPEND ".1.gz")
  check_compare("${name}: manual pages" "${expected_pages}" "${pages}")
  foreach(program IN LISTS man_programs)
    if(NOT EXISTS "${prefix}/share/man/man1/${program}.1.gz")
      continue()
    endif()
    execute_process(COMMAND gzip -dc "${prefix}/share/man/man1/${program}.1.gz" OUTPUT_VARIABLE page)
    string(TOUPPER "${program}" upper)
    if(NOT page MATCHES "\n\\.TH ${upper} \"1\" [^\n]* \"${program} ${version_regex}\"")
      check_fault("${name}: ${program}.1 has no title line for ${program} ${VERSION}")
    endif()
    if(NOT page MATCHES "\n\\.SH NAME\n${program} \\\\- [^\n]+")
      check_fault("${name}: ${program}.1 has no NAME line")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "HOME=${WORK_DIR}/home" ${library_path}
                            "${prefix}/bin/${program}" --help
                    INPUT_FILE "${WORK_DIR}/home/input" RESULT_VARIABLE rc
                    OUTPUT_VARIABLE help ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR help STREQUAL "")
      set(help "${err}")
    endif()
    string(REGEX MATCHALL "(^|[ \n,])--?[a-zA-Z][a-z-]*" options "${help}")
    list(TRANSFORM options REPLACE "^[ \n,]" "")
    list(REMOVE_DUPLICATES options)
    if(NOT options)
      check_fault("${name}: ${program} --help lists no option")
    endif()
    foreach(option IN LISTS options)
      string(REPLACE "-" "\\-" roff "${option}")
      string(FIND "${page}" "\\fB${roff}\\fR" at)
      if(at EQUAL -1)
        check_fault("${name}: ${program}.1 lacks ${option}, which --help lists")
      endif()
    endforeach()
  endforeach()
endforeach()

string(REPLACE "|" ";" consumer_args "${CONSUMER_ARGS}")
file(WRITE "${WORK_DIR}/scenario.json" "{\"time_scale\": 0}\n")
# Each tree: name, prefix, where its SDK library is, where its demos are.
foreach(tree "tgz|${tgz_prefix}|${LIBDIR}|bin" "deb|${deb_root}/usr|${SIM_DIR}|libexec/morvax-wrapper")
  string(REPLACE "|" ";" tree "${tree}")
  list(GET tree 0 name)
  list(GET tree 1 prefix)
  list(GET tree 2 sdk_dir)
  list(GET tree 3 demo_dir)
  # The tree's programs find its libraries themselves, but for the Debian
  # tree's demos in libexec, which rely on the system's search of /usr/lib,
  # and its SDK, in a folder of its own, chosen explicitly here.
  set(library_path --unset=LD_LIBRARY_PATH)
  set(demo_library_path --unset=LD_LIBRARY_PATH)
  if(NOT sdk_dir STREQUAL LIBDIR)
    set(library_path "LD_LIBRARY_PATH=${prefix}/${sdk_dir}")
    set(demo_library_path "LD_LIBRARY_PATH=${prefix}/${LIBDIR}:${prefix}/${sdk_dir}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${consumer_args} "-DPREFIX=${prefix}"
                          "-DSDK_DIR=${sdk_dir}" "-DWORK_DIR=${WORK_DIR}/${name}-consumers"
                          -P "${CONSUMERS}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    check_fault("${name}: the consumers failed:\n${out}${err}")
  endif()
  # A program built on the Debian tree never carries the simulated camera's
  # folder in its own search path, where it would come before a real SDK.
  if(NOT sdk_dir STREQUAL LIBDIR)
    file(GLOB_RECURSE consumers "${WORK_DIR}/${name}-consumers/*consumer/consumer_c*")
    if(NOT consumers)
      check_fault("${name}: no consumer programs were built")
    endif()
    foreach(consumer IN LISTS consumers)
      check_run(dynamic readelf -d "${consumer}")
      if(dynamic MATCHES "(RPATH|RUNPATH)[^\n]*${sdk_dir}")
        check_fault("${name}: ${consumer} searches the simulated camera's folder itself:\n${dynamic}")
      endif()
    endforeach()
  endif()
  # C#: the application folder holds it, the assembly with its .config and
  # the libraries, as on Windows; the library path unset.
  if(MCS)
    set(app "${WORK_DIR}/${name}-csharp")
    file(MAKE_DIRECTORY "${app}")
    file(GLOB libraries "${prefix}/${LIBDIR}/libmorvax_wrapper.so*" "${prefix}/${sdk_dir}/libmorvax.so")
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
  # The packaged demos.
  foreach(program single_frame_demo:22 live_demo:122)
    string(REPLACE ":" ";" program "${program}")
    list(GET program 0 demo)
    list(GET program 1 lines)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${demo_library_path}
                            "MORVAX_SIM_SCENARIO=${WORK_DIR}/scenario.json" "${prefix}/${demo_dir}/${demo}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX MATCHALL "\n" newlines "${out}")
    list(LENGTH newlines n)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT n EQUAL lines
       OR NOT out MATCHES "\nC_ReleaseMORVAXResource\\(\\) ret = 0\n$")
      check_fault("${name}: ${demo} exited with ${rc}, wrote ${n} lines [${out}] [${err}]")
    endif()
  endforeach()
endforeach()
check_finish("release packages ${tgz} and ${DEB_PACKAGES}")
