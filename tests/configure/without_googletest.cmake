# Configuring on a machine without GoogleTest succeeds, leaves the tests out and says so, with
# the package to install.
#   cmake -DSOURCE=DIR -DBINARY=DIR -P without_googletest.cmake
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring without GoogleTest failed:\n${out}${err}")
endif()
string(REGEX REPLACE "[ \n]+" " " said "${err}")
if(NOT said MATCHES "GoogleTest was not found, so the tests are not built .*libgtest-dev")
  message(FATAL_ERROR "configuring without GoogleTest did not say so:\n${err}")
endif()
if(EXISTS ${BINARY}/tests OR NOT EXISTS ${BINARY}/Makefile AND NOT EXISTS ${BINARY}/build.ninja)
  message(FATAL_ERROR "the build without GoogleTest holds tests, or no build at all")
endif()
file(REMOVE_RECURSE ${BINARY})
message(STATUS "configured without GoogleTest: tests left out, saying so")
