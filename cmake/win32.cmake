# korvane.dll: the seven exports over the platform's own profile store (kernel32), for 32-bit Windows
# (the main build, preset win32) and for 64-bit Windows (preset win64). Included by the top-level
# CMakeLists.txt when the target is Windows.
enable_language(RC)

# Everything the DLL and the Windows test programs link is static, so that only system DLLs are
# needed at run time.
set(KORVANE_WIN32_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

# src/korvane.def is the one export list: every line maps a plain name to the 32-bit stdcall name of
# the same function (nCreateEntry = nCreateEntry@16 @7). The 64-bit DLL has one calling convention
# and no decorated names, so it is linked with the same list reduced to plain names and ordinals,
# rather than leaving the linker to guess the undecorated symbol from the stdcall one.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/korvane.def korvane_def_lines)
set(korvane_stdcall_def "LIBRARY korvane.dll\nEXPORTS\n")
set(korvane_plain_def "LIBRARY korvane.dll\nEXPORTS\n")
foreach(line IN LISTS korvane_def_lines)
  if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*([A-Za-z_][A-Za-z0-9_]*)(@[0-9]+)[ \t]+@([0-9]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
      message(FATAL_ERROR "src/korvane.def: export ${CMAKE_MATCH_1} names another function")
    endif()
    string(APPEND korvane_stdcall_def "  ${CMAKE_MATCH_2}${CMAKE_MATCH_3} @${CMAKE_MATCH_4}\n")
    string(APPEND korvane_plain_def "  ${CMAKE_MATCH_1} @${CMAKE_MATCH_4}\n")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS src/korvane.def)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(korvane_dll_def ${CMAKE_CURRENT_BINARY_DIR}/generated/korvane_x64.def)
  file(CONFIGURE OUTPUT ${korvane_dll_def} CONTENT "${korvane_plain_def}")
  set(korvane_entry_symbol DllEntryPoint)
else()
  set(korvane_dll_def ${CMAKE_CURRENT_SOURCE_DIR}/src/korvane.def)
  set(korvane_entry_symbol _DllEntryPoint@12)
endif()

add_library(korvane_win32_store STATIC src/kernel32_calls.cpp)
target_link_libraries(korvane_win32_store PUBLIC korvane_ops)

add_library(korvane SHARED
  src/exports.cpp
  src/entry_point_win32.cpp
  ${korvane_dll_def}
  res/korvane.rc)
target_include_directories(korvane PRIVATE include ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(korvane PRIVATE korvane_win32_store)
set_target_properties(korvane PROPERTIES
  PREFIX ""
  OUTPUT_NAME korvane
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  LINK_DEPENDS ${korvane_dll_def})
# The loader enters the DLL at DllEntryPoint itself, which drives the C runtime (see
# src/entry_point_win32.cpp).
target_link_options(korvane PRIVATE
  ${KORVANE_WIN32_STATIC_RUNTIME}
  -Wl,-e,${korvane_entry_symbol}
  -Wl,--no-undefined
  -Wl,--exclude-all-symbols)

# The import library for hosts that link korvane.dll at build time. On 32-bit Windows callers
# compile against the stdcall names (nCreateEntry@16), while the DLL exports plain names; dlltool's
# --kill-at pairs them, replacing the linker's import library, which carries the plain names only.
# On 64-bit Windows the plain names are what callers use, so the linker's own import library serves.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/korvane_import.def
       CONTENT "${korvane_stdcall_def}")
  find_program(KORVANE_DLLTOOL NAMES ${KORVANE_MINGW_PREFIX}-dlltool dlltool REQUIRED)
  add_custom_command(TARGET korvane POST_BUILD
    COMMAND ${KORVANE_DLLTOOL} --kill-at --input-def ${CMAKE_CURRENT_BINARY_DIR}/generated/korvane_import.def
            --dllname korvane.dll --output-lib $<TARGET_LINKER_FILE:korvane>
    VERBATIM)
endif()

include(${PROJECT_SOURCE_DIR}/command/korvane.cmake)
