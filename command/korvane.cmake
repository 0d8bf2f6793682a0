# The korvane command (korvane.exe on Windows), built on the library's public header and linked
# against the shared library (on Windows through its import library).
# Names are compared by the library's own text helpers (no system calls), compiled in.
add_executable(korvane_command ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/printed_text.cpp ${CMAKE_CURRENT_LIST_DIR}/dump_formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/merge.cpp
  ${PROJECT_SOURCE_DIR}/src/store/text/text.cpp)
set_target_properties(korvane_command PROPERTIES OUTPUT_NAME korvane)
target_include_directories(korvane_command PRIVATE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(korvane_command PRIVATE korvane)
if(WIN32)
  # Next to korvane.dll, with the runtime linked in: Wine or Windows need nothing else.
  set_target_properties(korvane_command PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  target_link_options(korvane_command PRIVATE ${KORVANE_WIN32_STATIC_RUNTIME})
endif()
