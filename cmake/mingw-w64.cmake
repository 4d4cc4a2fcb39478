# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64), posix thread
# model (std::thread and std::mutex through winpthreads), linked statically so the programs
# need no MinGW DLLs:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# scripts/build-windows does this with the rest of what the build needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DOSARIN_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${DOSARIN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DOSARIN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${DOSARIN_MINGW}-windres)
set(CMAKE_ASM_COMPILER ${DOSARIN_MINGW}-gcc-posix)

# Libraries and headers come from the mingw tree only; the host's /usr/include is never on
# the path (the header-only libraries the build wants are linked in one by one, see
# cmake/windows.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${DOSARIN_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
