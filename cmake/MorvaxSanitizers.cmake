# MORVAX_SANITIZE: a -fsanitize= list (e.g. "address,undefined" or
# "thread") applied to every target but the wrapper.  The wrapper has no
# code a sanitizer could instrument (each export is one jump) and links with
# no runtime at all, so it stays as it ships: wrapper/CMakeLists.txt turns
# the sanitizers off for it again.
# (declared in cmake/MorvaxOptions.cmake)
if(MORVAX_SANITIZE)
  add_compile_options(-fsanitize=${MORVAX_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${MORVAX_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # As with GCC, shared libraries (the simulated camera) link the runtime
    # as a library, so that they link with --no-undefined; the programs find
    # it in the compiler's own folder.
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-runtime-dir
                    OUTPUT_VARIABLE MORVAX_CLANG_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan "LINKER:-rpath,${MORVAX_CLANG_RUNTIME_DIR}")
  endif()
endif()
