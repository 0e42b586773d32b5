# mingw-w64-x86_64.cmake: cross-builds Varnok for 64-bit Windows with Debian's
# mingw-w64 (g++-mingw-w64-x86-64, mingw-w64-x86-64-dev), against the
# platform's own headers and the ncrypt import library.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The runtime (libstdc++, libgcc, winpthread) is linked statically, so the
# .exe files run on a bare Windows or Wine without DLLs of ours beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARNOK_MINGW_TRIPLET x86_64-w64-mingw32)
# The posix threading variant: its libstdc++ has std::thread and std::mutex
# (the win32 variant of GCC 12 lacks them), which GoogleTest relies on.
find_program(CMAKE_C_COMPILER NAMES ${VARNOK_MINGW_TRIPLET}-gcc-posix ${VARNOK_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VARNOK_MINGW_TRIPLET}-g++-posix ${VARNOK_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VARNOK_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VARNOK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables run under Wine on the build machine.
find_program(VARNOK_WINE NAMES wine wine64)
if(VARNOK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNOK_WINE})
endif()
