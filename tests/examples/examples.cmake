# The example hosts, run on a copy of examples/sample.ini: both print the same session and leave
# the same file. Tested in the plain build only: python3 would have to load a sanitizer's runtime.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

# korvane_example_test(NAME CASE HOST...): CASE names the input (run_host.cmake), "" for the sample.
function(korvane_example_test name case)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} "-DHOST=${ARGN}" -DCASE=${case} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}
            -P ${PROJECT_SOURCE_DIR}/tests/examples/run_host.cmake)
endfunction()

korvane_example_test(examples.host_c "" $<TARGET_FILE:korvane_example_host>)

if(NOT KORVANE_PYTHON3)
  korvane_skipped_test(examples.host_py "python3 is not installed")
  return()
endif()
korvane_example_test(examples.host_py "" ${KORVANE_PYTHON3} ${PROJECT_SOURCE_DIR}/examples/host.py)
# A Latin-1 file: the library reads its bytes as they are, and the host prints what is not UTF-8 as
# replacement characters (in UTF-8 here, whatever the locale).
korvane_example_test(examples.host_py_latin1 latin1
  ${KORVANE_PYTHON3} ${PROJECT_SOURCE_DIR}/examples/host.py)
set_tests_properties(examples.host_py examples.host_py_latin1 PROPERTIES
  ENVIRONMENT "KORVANE_LIBRARY=$<TARGET_FILE:korvane>;PYTHONIOENCODING=utf-8")

# Without KORVANE_LIBRARY the Python host takes the library of the linux preset's build tree.
if(PROJECT_BINARY_DIR STREQUAL "${PROJECT_SOURCE_DIR}/build/linux")
  korvane_example_test(examples.host_py_build_tree ""
    ${KORVANE_PYTHON3} ${PROJECT_SOURCE_DIR}/examples/host.py)
  set_tests_properties(examples.host_py_build_tree PROPERTIES
    ENVIRONMENT_MODIFICATION KORVANE_LIBRARY=unset:)
endif()
