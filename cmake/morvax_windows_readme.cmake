# cmake -DTEMPLATE=windows_readme.md.in -DREADME=README.md -DOUTPUT=<file>
#       -DVERSION=<version> -DEXPORTS=<count> -DFEATURES=<name,...> -P morvax_windows_readme.cmake
# The Windows zip's README, made from its template and the sections of the
# repository's README.md it shares, so that the two cannot say different
# things:
#   <!-- from README: NAME -->   the text between README.md's lines
#                                <!-- windows-readme: NAME --> and
#                                <!-- /windows-readme: NAME -->
#   <!-- if NAME -->...<!-- endif -->   kept when NAME is in FEATURES (they nest)
#   @VERSION@                    the version
#   @EXPORTS@                    the number of exports (the export table's)
# The template's first comment is its own note and is left out.  Strings,
# not lists, throughout: the text holds semicolons and brackets.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" FEATURES "${FEATURES}")
file(READ "${TEMPLATE}" text)
file(READ "${README}" readme)

string(FIND "${text}" "-->\n" end)
string(SUBSTRING "${text}" 0 4 head)
if(NOT head STREQUAL "<!--" OR end EQUAL -1)
  message(FATAL_ERROR "${TEMPLATE} does not begin with its note")
endif()
math(EXPR end "${end} + 4")
string(SUBSTRING "${text}" ${end} -1 text)

# The "if" blocks, innermost first: each endif closes the last if before it.
while(TRUE)
  string(FIND "${text}" "<!-- endif -->" close)
  if(close EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${text}" 0 ${close} head)
  string(FIND "${head}" "<!-- if " first REVERSE)
  if(first EQUAL -1)
    message(FATAL_ERROR "${TEMPLATE}: an <!-- endif --> without its if")
  endif()
  string(SUBSTRING "${head}" ${first} -1 body)
  string(REGEX MATCH "^<!-- if ([a-z]+) -->" open "${body}")
  if(NOT open)
    message(FATAL_ERROR "${TEMPLATE}: an if that names no part of the build")
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(LENGTH "${open}" open_length)
  string(SUBSTRING "${body}" ${open_length} -1 body)
  string(SUBSTRING "${text}" 0 ${first} before)
  math(EXPR after "${close} + 14")
  string(SUBSTRING "${text}" ${after} -1 rest)
  # A block on lines of its own leaves no line of its own behind.
  if(body MATCHES "^\n" AND rest MATCHES "^\n")
    string(SUBSTRING "${body}" 1 -1 body)
    string(SUBSTRING "${rest}" 1 -1 rest)
  endif()
  if(NOT name IN_LIST FEATURES)
    set(body "")
  endif()
  set(text "${before}${body}${rest}")
endwhile()
if(text MATCHES "<!-- if [a-z]+ -->")
  message(FATAL_ERROR "${TEMPLATE}: \"${CMAKE_MATCH_0}\" has no <!-- endif --> of its own")
endif()

# The shared sections.
string(REGEX MATCHALL "<!-- from README: [a-z-]+ -->" includes "${text}")
foreach(include IN LISTS includes)
  string(REGEX REPLACE "<!-- from README: ([a-z-]+) -->" "\\1" name "${include}")
  set(open "<!-- windows-readme: ${name} -->\n")
  set(close "<!-- /windows-readme: ${name} -->")
  string(FIND "${readme}" "${open}" first)
  string(FIND "${readme}" "${open}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${README} must hold the line \"${open}\" once, for ${TEMPLATE}")
  endif()
  string(LENGTH "${open}" open_length)
  math(EXPR body_start "${first} + ${open_length}")
  string(SUBSTRING "${readme}" ${body_start} -1 rest)
  string(FIND "${rest}" "${close}" close_at)
  string(FIND "${rest}" "<!-- windows-readme: " other)
  if(close_at EQUAL -1 OR (NOT other EQUAL -1 AND other LESS close_at))
    message(FATAL_ERROR "${README}: the section \"${name}\" has no \"${close}\" of its own")
  endif()
  string(SUBSTRING "${rest}" 0 ${close_at} body)
  # The closing marker may be indented, inside a list item.
  string(REGEX REPLACE "\n[ ]*$" "" body "${body}")
  string(REPLACE "${include}" "${body}" text "${text}")
endforeach()
if(text MATCHES "windows-readme")
  message(FATAL_ERROR "${README}: a shared section holds another's marker")
endif()

string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
if(text MATCHES "@EXPORTS@" AND NOT EXPORTS MATCHES "^[0-9]+$")
  message(FATAL_ERROR "${TEMPLATE} states the number of exports: give it as -DEXPORTS=<count>")
endif()
string(REPLACE "@EXPORTS@" "${EXPORTS}" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
