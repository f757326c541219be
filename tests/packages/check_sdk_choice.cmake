# cmake -DPACKAGES_DIR=... -DVERSION=... -DLIBDIR=... -DSIM_DIR=... -DSIM_CONF=...
#       -DWORK_DIR=... -DDPKG_DEB=... -DLDCONFIG=... -DCHROOT=... -DREAL_SDK=<libmorvax.so>
#       -P check_sdk_choice.cmake
# Which SDK library a packaged program binds on a Debian system, measured in
# a root made in WORK_DIR: the libraries the program needs copied from this
# machine, Debian's own ld.so.conf files, the library, simulated-camera and
# tools packages unpacked (never installed), and ldconfig run on that root
# (ldconfig -r), as dpkg's trigger would.  Then single_frame_demo runs in it
# (chroot; inside a user namespace when not root).  REAL_SDK, another
# complete libmorvax.so (the recording double: it finds no camera), plays
# the camera maker's SDK, put where such an SDK installs.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ListChecks.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
set(root "${WORK_DIR}/root")
file(MAKE_DIRECTORY "${root}/etc/ld.so.conf.d")

# chroot and ldconfig -r need root, or a user namespace where one is root.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(as_root "")
if(NOT uid STREQUAL "0")
  find_program(UNSHARE NAMES unshare)
  execute_process(COMMAND "${UNSHARE}" -r "${CHROOT}" / true RESULT_VARIABLE rc
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT UNSHARE OR NOT rc EQUAL 0)
    message("SKIPPED: neither root nor a user namespace to chroot in")
    return()
  endif()
  set(as_root "${UNSHARE}" -r)
endif()

# The packages: the library, the simulated camera, the demos.
foreach(package libmorvax-wrapper1 morvax-sim morvax-tools)
  file(GLOB deb "${PACKAGES_DIR}/${package}_${VERSION}_*.deb")
  if(NOT deb)
    message(FATAL_ERROR "no ${package}_${VERSION}_*.deb in ${PACKAGES_DIR}")
  endif()
  check_run(out "${DPKG_DEB}" -x "${deb}" "${root}")
endforeach()
set(demo "/usr/libexec/morvax-wrapper/single_frame_demo")

# This machine's loader, C and C++ runtimes, at the same paths; /lib and
# /lib64 as links where this machine has them so (merged /usr).
foreach(top lib lib64)
  if(IS_SYMLINK "/${top}")
    file(READ_SYMLINK "/${top}" target)
    file(MAKE_DIRECTORY "${root}/${target}")
    file(CREATE_LINK "${target}" "${root}/${top}" SYMBOLIC)
  endif()
endforeach()
set(needed "")
foreach(binary "${root}${demo}" "${root}/usr/${SIM_DIR}/libmorvax.so" "${REAL_SDK}")
  check_run(out ldd "${binary}")
  string(REGEX MATCHALL "(^|[ \t])/[^ \t\n]+" paths "${out}")
  list(APPEND needed ${paths})
endforeach()
list(TRANSFORM needed STRIP)
list(REMOVE_DUPLICATES needed)
foreach(path IN LISTS needed)
  if(path MATCHES "morvax" OR NOT EXISTS "${path}")
    continue()
  endif()
  get_filename_component(folder "${path}" DIRECTORY)
  file(MAKE_DIRECTORY "${root}${folder}")
  file(COPY "${path}" DESTINATION "${root}${folder}" FOLLOW_SYMLINK_CHAIN)
endforeach()

# Debian's search path: ld.so.conf and the two files libc6 installs.
check_run(multiarch dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${multiarch}" multiarch)
file(WRITE "${root}/etc/ld.so.conf" "include /etc/ld.so.conf.d/*.conf\n")
foreach(conf libc.conf ${multiarch}.conf)
  if(NOT EXISTS "/etc/ld.so.conf.d/${conf}")
    message(FATAL_ERROR "this machine has no /etc/ld.so.conf.d/${conf} to copy")
  endif()
  file(COPY "/etc/ld.so.conf.d/${conf}" DESTINATION "${root}/etc/ld.so.conf.d")
endforeach()
if(NOT EXISTS "${root}/etc/ld.so.conf.d/${SIM_CONF}")
  check_fault("morvax-sim has no /etc/ld.so.conf.d/${SIM_CONF}")
endif()
file(WRITE "${root}/scenario.json" "{\"time_scale\": 0}\n")

# Each case: name | where the real SDK is (- for nowhere) | a folder its
# installer registers in ld.so.conf.d (- for none) | LD_LIBRARY_PATH (- for
# unset) | which SDK must answer ("none": the program does not load).  The
# last two run with morvax-sim removed (its files gone, as dpkg -r leaves it).
set(cases
  "no_real_sdk|-|-|-|simulator"
  "real_sdk_in_usr_local_lib|/usr/local/lib|-|-|real"
  "real_sdk_in_the_multiarch_folder|/usr/lib/${multiarch}|-|-|real"
  "real_sdk_in_usr_local_multiarch|/usr/local/lib/${multiarch}|-|-|real"
  "real_sdk_in_its_own_registered_folder|/opt/camera/lib|/opt/camera/lib|-|real"
  "real_sdk_beside_the_wrapper|/usr/${LIBDIR}|-|-|real"
  "simulator_chosen_explicitly|/usr/local/lib|-|/usr/${SIM_DIR}|simulator"
  "real_sdk_on_the_library_path|/opt/other|-|/opt/other|real"
  "without_the_simulator:real_sdk_in_usr_local_lib|/usr/local/lib|-|-|real"
  "without_the_simulator:no_sdk_at_all|-|-|-|none")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 real_dir)
  list(GET fields 2 registered)
  list(GET fields 3 library_path)
  list(GET fields 4 expected)
  if(name MATCHES "^without_the_simulator:")
    file(REMOVE "${root}/usr/${SIM_DIR}/libmorvax.so" "${root}/etc/ld.so.conf.d/${SIM_CONF}")
  endif()
  if(NOT real_dir STREQUAL "-")
    file(MAKE_DIRECTORY "${root}${real_dir}")
    file(COPY_FILE "${REAL_SDK}" "${root}${real_dir}/libmorvax.so")
  endif()
  if(NOT registered STREQUAL "-")
    file(WRITE "${root}/etc/ld.so.conf.d/camera.conf" "${registered}\n")
  endif()
  check_run(out ${as_root} "${LDCONFIG}" -r "${root}")
  check_run(cache ${as_root} "${LDCONFIG}" -r "${root}" -p)
  string(REGEX MATCH "libmorvax\\.so [^\n]*" cached "${cache}")
  set(environment "MORVAX_SIM_SCENARIO=/scenario.json" --unset=LD_LIBRARY_PATH)
  if(NOT library_path STREQUAL "-")
    list(APPEND environment "LD_LIBRARY_PATH=${library_path}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${environment} ${as_root} "${CHROOT}" "${root}" "${demo}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The simulated camera has one camera, MVX-SIM-0001; the double none.
  if(out MATCHES "\nC_GetMORVAXId\\(\\) ret = 0 id = MVX-SIM-0001\n")
    set(answered simulator)
  elseif(out STREQUAL "C_InitMORVAXResource() ret = 0\nC_ScanMORVAX() num = 0\n")
    set(answered real)
  elseif(rc EQUAL 127 AND out STREQUAL "" AND err MATCHES "libmorvax\\.so: cannot open shared object file")
    set(answered none)
  else()
    set(answered "neither (exit ${rc}: [${out}] [${err}])")
  endif()
  message(STATUS "${name}: ${answered} answered; ldconfig's cache: ${cached}")
  if(NOT answered STREQUAL expected OR (NOT expected STREQUAL "none" AND NOT rc EQUAL 0))
    check_fault("${name}: expected the ${expected} to answer, got ${answered}")
  endif()
  if(NOT real_dir STREQUAL "-")
    file(REMOVE "${root}${real_dir}/libmorvax.so")
  endif()
  file(REMOVE "${root}/etc/ld.so.conf.d/camera.conf")
endforeach()
check_finish("the SDK a packaged program binds")
