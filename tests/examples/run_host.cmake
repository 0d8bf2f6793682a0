# Runs an example host on a fresh copy of an .ini file, then compares what it printed and the file
# it left with the expected ones.
#   cmake -DHOST=<command;args> -DSOURCE_DIR=<source tree> -DWORK=<folder> [-DCASE=latin1]
#         -P run_host.cmake
# Without CASE the file is examples/sample.ini, checked against host.expected and sample-after.ini;
# with CASE=NAME it is tests/examples/NAME.ini, against host-NAME.expected and NAME-after.ini.
set(examples ${SOURCE_DIR}/tests/examples)
if(CASE)
  set(input ${examples}/${CASE}.ini)
  set(expected_output_file ${examples}/host-${CASE}.expected)
  set(expected_file ${examples}/${CASE}-after.ini)
else()
  set(input ${SOURCE_DIR}/examples/sample.ini)
  set(expected_output_file ${examples}/host.expected)
  set(expected_file ${examples}/sample-after.ini)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY_FILE ${input} ${WORK}/sample.ini)
execute_process(COMMAND ${HOST} ${WORK}/sample.ini RESULT_VARIABLE status OUTPUT_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HOST} exited with ${status}")
endif()
file(READ ${expected_output_file} expected_output)
if(NOT output STREQUAL expected_output)
  message(FATAL_ERROR "The host printed:\n${output}\nexpected:\n${expected_output}")
endif()
file(READ ${WORK}/sample.ini contents)
file(READ ${expected_file} expected_contents)
if(NOT contents STREQUAL expected_contents)
  message(FATAL_ERROR "The host left the file as:\n${contents}\nexpected:\n${expected_contents}")
endif()
file(REMOVE_RECURSE ${WORK})
