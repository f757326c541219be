# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads
# flavour); programs and tests run under wine through wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(MORVAX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVAX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVAX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVAX_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${MORVAX_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump for PE files")

# Libraries and headers of the target only; programs (objdump, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MORVAX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthread linked in, so that a program or DLL
# needs nothing beyond Windows' own DLLs and the project's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Every program runs under wine with the build tree's own prefix: the
# launcher is copied into the build tree and keeps the prefix beside itself.
file(COPY "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh" DESTINATION "${CMAKE_BINARY_DIR}")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run.sh")
