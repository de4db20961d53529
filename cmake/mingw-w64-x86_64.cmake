# Cross-builds Hearth for 64-bit Windows with Debian's MinGW-w64 (GCC 12 with
# POSIX threads, so that std::thread and std::mutex exist) and runs what it
# builds under Wine. scripts/build-windows passes this file; the libraries it
# cross-builds itself are found through HEARTH_WINDOWS_DEPS (see
# cmake/windows-deps.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Only the MinGW tree is searched for libraries and headers: handing the
# cross compiler Linux's /usr/include would pull in glibc's headers.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One executable with no DLLs of GCC's: the C++ runtime and winpthreads are
# linked in, so that only system DLLs remain.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest runs the cross-built tests through Wine (wine finds wine64 for a
# 64-bit executable), by way of a script that starts a program again when
# Wine failed to start it (test/windows/run-under-wine says when).
find_program(HEARTH_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../test/windows/run-under-wine ${HEARTH_WINE})
