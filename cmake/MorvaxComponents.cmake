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
