# The part of the mingw-w64 cross toolchains shared by both Windows builds. The including toolchain
# file sets CMAKE_SYSTEM_PROCESSOR and KORVANE_MINGW_PREFIX (the compilers' target triplet) first.
# Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model gives the standard library's threads (std::thread, std::mutex); its
# runtime is linked statically, so no MinGW DLL is needed at run time.
find_program(CMAKE_C_COMPILER NAMES ${KORVANE_MINGW_PREFIX}-gcc-posix ${KORVANE_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KORVANE_MINGW_PREFIX}-g++-posix ${KORVANE_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KORVANE_MINGW_PREFIX}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${KORVANE_MINGW_PREFIX}-gcc-ar-posix ${KORVANE_MINGW_PREFIX}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${KORVANE_MINGW_PREFIX}-gcc-ranlib-posix ${KORVANE_MINGW_PREFIX}-ranlib REQUIRED)
find_program(KORVANE_OBJDUMP NAMES ${KORVANE_MINGW_PREFIX}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the Windows test programs through Wine.
find_program(KORVANE_WINE NAMES wine wine-stable)
if(KORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_WINE})
endif()
