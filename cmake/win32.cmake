# korvane.dll: the seven exports over the platform's own profile store (kernel32), for 32-bit Windows.
# Included by the top-level CMakeLists.txt when the target is Windows.
enable_language(RC)

# Everything the DLL and the Windows test programs link is static, so that only system DLLs are
# needed at run time.
set(KORVANE_WIN32_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

add_library(korvane_win32_store STATIC src/kernel32_calls.cpp)
target_link_libraries(korvane_win32_store PUBLIC korvane_ops)

add_library(korvane SHARED
  src/exports.cpp
  src/entry_point_win32.cpp
  src/korvane.def
  res/korvane.rc)
target_include_directories(korvane PRIVATE include ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(korvane PRIVATE korvane_win32_store)
set_target_properties(korvane PROPERTIES
  PREFIX ""
  OUTPUT_NAME korvane
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/korvane.def)
# The loader enters the DLL at DllEntryPoint itself, which drives the C runtime (see
# src/entry_point_win32.cpp). The export list comes from src/korvane.def alone.
target_link_options(korvane PRIVATE
  ${KORVANE_WIN32_STATIC_RUNTIME}
  -Wl,-e,_DllEntryPoint@12
  -Wl,--no-undefined
  -Wl,--exclude-all-symbols)

# The import library for hosts that link korvane.dll at build time. Callers compile against the
# stdcall names (nCreateEntry@16), while the DLL exports plain names; dlltool's --kill-at pairs them.
# Its export list is derived from src/korvane.def, whose every line maps a plain name to the stdcall
# name of the same function.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/korvane.def korvane_def_lines)
set(korvane_import_def "LIBRARY korvane.dll\nEXPORTS\n")
foreach(line IN LISTS korvane_def_lines)
  if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*([A-Za-z_][A-Za-z0-9_]*)(@[0-9]+)[ \t]+@([0-9]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
      message(FATAL_ERROR "src/korvane.def: export ${CMAKE_MATCH_1} names another function")
    endif()
    string(APPEND korvane_import_def "  ${CMAKE_MATCH_2}${CMAKE_MATCH_3} @${CMAKE_MATCH_4}\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/korvane_import.def
     CONTENT "${korvane_import_def}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS src/korvane.def)
find_program(KORVANE_DLLTOOL NAMES ${KORVANE_MINGW_PREFIX}-dlltool dlltool REQUIRED)
# Replaces the linker's import library, which carries the plain names only.
add_custom_command(TARGET korvane POST_BUILD
  COMMAND ${KORVANE_DLLTOOL} --kill-at --input-def ${CMAKE_CURRENT_BINARY_DIR}/generated/korvane_import.def
          --dllname korvane.dll --output-lib $<TARGET_LINKER_FILE:korvane>
  VERBATIM)

include(${PROJECT_SOURCE_DIR}/tools/korvane/korvane.cmake)
