# Cross build for 32-bit Windows with Debian's MinGW-w64 (i686, posix thread
# model: std::thread and std::mutex on winpthreads). The compilers are named
# explicitly so the system's alternatives need not change.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TFTP_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TFTP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TFTP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TFTP_MINGW_PREFIX}-windres)
# The compiler names end in -posix, from which CMake does not find the
# binutils by their prefix: "cmake --install --strip" needs the PE one.
set(CMAKE_STRIP ${TFTP_MINGW_PREFIX}-strip CACHE FILEPATH "strip for PE executables")

set(CMAKE_FIND_ROOT_PATH /usr/${TFTP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no MinGW run-time DLLs beside it.
# --wrap=__cxa_thread_atexit with no wrapper makes a thread_local object with
# a destructor a link error ("undefined reference to
# __wrap___cxa_thread_atexit"): MinGW's emulated thread-locals free their
# storage before such destructors run at thread exit, so each one is a
# use-after-free that crashes the program now and then as threads end. Keep
# thread-locals trivially destructible (a plain pointer or number).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--wrap=__cxa_thread_atexit")

# Tests and test discovery run the .exe files under wine, in a wine prefix of
# the build tree (the wrapper creates it on first use).
set(CMAKE_CROSSCOMPILING_EMULATOR
    env TFTP_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix ${CMAKE_CURRENT_LIST_DIR}/../tests/win32/wine-run.sh
    CACHE STRING "Runs a Windows executable under wine")
