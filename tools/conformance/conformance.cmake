# The conformance runner: one source, built against the Linux library and against korvane.dll, so
# that tools/conformance/driver.py can run the same scripts through both and compare.
add_executable(korvane_conformance ${CMAKE_CURRENT_LIST_DIR}/runner.cpp)
target_include_directories(korvane_conformance PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(korvane_conformance PRIVATE korvane)
set_target_properties(korvane_conformance PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
if(WIN32)
  target_link_options(korvane_conformance PRIVATE ${KORVANE_WIN32_STATIC_RUNTIME})
endif()
