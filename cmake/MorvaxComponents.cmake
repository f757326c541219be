# The build's components are options; one that is on and cannot be built
# stops the configuration, saying what to install or turn off.

# morvax_require_package(<package> DEBIAN <debian-package> FOR <option>
#                        [<find_package arguments>...])
# find_package(<package> ...), or a configuration error naming the Debian
# package and the option that needs it. A macro, so that the imported
# targets land in the caller's directory.
macro(morvax_require_package _morvax_package)
  cmake_parse_arguments(_morvax_require "" "DEBIAN;FOR" "" ${ARGN})
  find_package(${_morvax_package} ${_morvax_require_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${_morvax_package}_FOUND)
    message(FATAL_ERROR
      "${_morvax_require_FOR} is ON and needs ${_morvax_package}: install the Debian package "
      "${_morvax_require_DEBIAN} (scripts/install-deps.sh), or configure with "
      "-D${_morvax_require_FOR}=OFF")
  endif()
endmacro()

# morvax_require_pkg_config_module(<prefix> <module> DEBIAN <debian-package>
#                                  FOR <option>)
# pkg_check_modules(<prefix> IMPORTED_TARGET <module>), giving the target
# PkgConfig::<prefix>, or a configuration error naming the Debian package
# and the option that needs it. A macro, for the same reason as above.
macro(morvax_require_pkg_config_module _morvax_prefix _morvax_module)
  cmake_parse_arguments(_morvax_require_pc "" "DEBIAN;FOR" "" ${ARGN})
  morvax_require_package(PkgConfig DEBIAN pkg-config FOR ${_morvax_require_pc_FOR})
  pkg_check_modules(${_morvax_prefix} QUIET IMPORTED_TARGET ${_morvax_module})
  if(NOT ${_morvax_prefix}_FOUND)
    message(FATAL_ERROR
      "${_morvax_require_pc_FOR} is ON and needs ${_morvax_module}: install the Debian package "
      "${_morvax_require_pc_DEBIAN} (scripts/install-deps.sh), or configure with "
      "-D${_morvax_require_pc_FOR}=OFF")
  endif()
endmacro()

# morvax_require_component(<option> NEEDS <other option>...)
# A configuration error when <option> is on and one it builds on is off.
function(morvax_require_component option)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "NEEDS")
  if(NOT ${option})
    return()
  endif()
  foreach(needed IN LISTS arg_NEEDS)
    if(NOT ${needed})
      message(FATAL_ERROR "${option} is ON and needs ${needed}: turn ${needed} on, or "
                          "configure with -D${option}=OFF")
    endif()
  endforeach()
endfunction()

# morvax_forbid_links(PRODUCTS <target>... FORBIDDEN <target>...)
# A configuration error when a product links, directly or through the
# libraries it links, one of the forbidden targets (the tests' doubles and
# harnesses).
function(morvax_forbid_links)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "PRODUCTS;FORBIDDEN")
  foreach(product IN LISTS arg_PRODUCTS)
    if(NOT TARGET ${product})
      continue()
    endif()
    set(pending ${product})
    set(seen "")
    while(pending)
      list(POP_FRONT pending target)
      if(target IN_LIST seen OR NOT TARGET ${target})
        continue()
      endif()
      list(APPEND seen ${target})
      if(target IN_LIST arg_FORBIDDEN)
        message(FATAL_ERROR "${product} links ${target}: products never link a test double "
                            "or harness")
      endif()
      get_target_property(linked ${target} LINK_LIBRARIES)
      get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
      foreach(list_name linked interface)
        if(${list_name})
          list(APPEND pending ${${list_name}})
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()

# morvax_tool_missing(<what> <how to get it>)
# An optional tool is missing: <what> is skipped, with a message saying how
# to get the tool, or, with MORVAX_REQUIRE_ALL_TOOLS on, the configuration
# stops. The skips are listed again at the end (morvax_report_skips).
function(morvax_tool_missing what how)
  if(MORVAX_REQUIRE_ALL_TOOLS)
    message(FATAL_ERROR "${what} needs ${how} (scripts/install-deps.sh), or configure with "
                        "-DMORVAX_REQUIRE_ALL_TOOLS=OFF to skip it")
  endif()
  message(STATUS "SKIPPED ${what}: needs ${how}")
  set_property(GLOBAL APPEND PROPERTY MORVAX_SKIPPED "${what}: needs ${how}")
endfunction()

# morvax_find_tool(<variable> NAMES <name>... DEBIAN <package> FOR <what>
#                  [PATHS <folder>...])
# find_program(<variable> ...); when nothing is found, morvax_tool_missing
# skips <what> and <variable> is false: the caller tests it.
function(morvax_find_tool variable)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DEBIAN;FOR" "NAMES;PATHS")
  find_program(${variable} NAMES ${arg_NAMES} PATHS ${arg_PATHS})
  if(NOT ${variable})
    list(JOIN arg_NAMES " or " names)
    morvax_tool_missing("${arg_FOR}" "${names} (Debian package ${arg_DEBIAN})")
  endif()
endfunction()

# Lists once more, after everything is configured, what was skipped.
function(morvax_report_skips)
  get_property(skipped GLOBAL PROPERTY MORVAX_SKIPPED)
  if(skipped)
    list(JOIN skipped "\n  " skipped)
    message(WARNING "skipped for missing tools (scripts/install-deps.sh installs them):\n"
                    "  ${skipped}")
  endif()
endfunction()
