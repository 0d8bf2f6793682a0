# Windows tests: built with mingw-w64 and run under Wine (the toolchain's emulator). Included from
# tests/CMakeLists.txt, which has set KORVANE_SHARED_TESTS.

# GoogleTest is built from source (KORVANE_GTEST_SOURCE_DIR, checked by the top CMakeLists.txt)
# with the cross compiler, as a static library.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)  # GoogleTest's own Windows threading
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KORVANE_GTEST_SOURCE_DIR}/googletest ${CMAKE_CURRENT_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL)
# GoogleTest is not ours to hold to our warning flags.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "")
include(GoogleTest)

# The test programs sit next to korvane.dll, where the loader looks first. Everything is linked
# statically, so Wine needs no MinGW DLL either.
function(korvane_win32_test target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE gtest_main)
  target_link_options(${target} PRIVATE ${KORVANE_WIN32_STATIC_RUNTIME})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  target_compile_definitions(${target} PRIVATE
    KORVANE_LIBRARY_FILE="$<TARGET_FILE_NAME:korvane>"
    KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Listed under Wine when ctest runs, so that building needs no Wine.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
endfunction()

# The DLL as a host sees it: loaded at run time only (this program does not import it), bound by
# name and ordinal, and its version resource read through the platform's version API.
korvane_win32_test(korvane_win32_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/win32/binding_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/win32/version_resource_test.cpp)
add_dependencies(korvane_win32_tests korvane)
target_link_libraries(korvane_win32_tests PRIVATE version)

# The tests shared with the Linux build, against the DLL through its import library. Every one of
# them runs here: a shared test whose file is missing (renamed, moved) fails the configure rather
# than dropping out of the DLL's suite unseen.
if(NOT KORVANE_SHARED_TESTS)
  message(FATAL_ERROR "KORVANE_SHARED_TESTS is empty: the DLL would run none of the shared tests")
endif()
foreach(shared_test IN LISTS KORVANE_SHARED_TESTS)
  if(NOT EXISTS ${shared_test})
    message(FATAL_ERROR "Shared test ${shared_test} not found: the DLL's suite would miss it")
  endif()
endforeach()
korvane_win32_test(korvane_tests ${KORVANE_SHARED_TESTS})
target_link_libraries(korvane_tests PRIVATE korvane korvane_ops)

# The image kind, entry point, export and import tables, read from the DLL file itself on the build
# machine.
add_test(NAME win32.dll_tables
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KORVANE_OBJDUMP} -DDLL=$<TARGET_FILE:korvane>
          -DPROCESSOR=${CMAKE_SYSTEM_PROCESSOR} -P ${CMAKE_CURRENT_SOURCE_DIR}/win32/check_dll_tables.cmake)

# The public header compiles as strict C for Windows too, where KORVANE_CALL is __stdcall on 32 bits.
add_library(korvane_win32_header_check OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/header_check.c)
target_include_directories(korvane_win32_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(korvane_win32_header_check PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
add_dependencies(korvane_win32_tests korvane_win32_header_check)

include(${PROJECT_SOURCE_DIR}/tests/cli/cli.cmake)
