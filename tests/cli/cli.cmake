# The korvane command against the table of cases in cli_test.py; korvane.exe runs under the
# cross-compiling emulator (Wine).

# python3 runs the table here and the Python example (tests/examples/examples.cmake). Where it is
# missing, those tests report themselves skipped; tools/test.sh installs it.
find_program(KORVANE_PYTHON3 NAMES python3)
function(korvane_skipped_test name reason)
  add_test(NAME ${name} COMMAND sh -c "echo '${reason}: skipped'; exit 77")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

if(KORVANE_PYTHON3)
  add_test(NAME cli.korvane
    COMMAND ${KORVANE_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/cli_test.py $<TARGET_FILE:korvane_command>
            ${PROJECT_VERSION}.0 ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
  korvane_skipped_test(cli.korvane "python3 is not installed")
endif()

# The manual page and the bash completion belong to the Linux command.
if(NOT WIN32)
  add_test(NAME cli.manual
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/manual_test.sh
            ${PROJECT_SOURCE_DIR}/command/korvane.1 $<TARGET_FILE:korvane_command>)
  set_tests_properties(cli.manual PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME cli.completion
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh
            ${PROJECT_SOURCE_DIR}/command/korvane.bash $<TARGET_FILE:korvane_command>)
  # The same completion typed into an interactive bash on a terminal, on hostile names.
  if(KORVANE_PYTHON3)
    add_test(NAME cli.completion_shell
      COMMAND ${KORVANE_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/completion_shell_test.py
              ${PROJECT_SOURCE_DIR}/command/korvane.bash $<TARGET_FILE:korvane_command>)
  else()
    korvane_skipped_test(cli.completion_shell "python3 is not installed")
  endif()
endif()

# How names and values are shown on a terminal and in JSON, byte class by byte class.
if(NOT WIN32)
  add_executable(korvane_printed_text_test ${CMAKE_CURRENT_LIST_DIR}/printed_text_test.cpp
    ${PROJECT_SOURCE_DIR}/command/printed_text.cpp)
  target_include_directories(korvane_printed_text_test PRIVATE ${PROJECT_SOURCE_DIR}/command)
  target_link_libraries(korvane_printed_text_test PRIVATE GTest::gtest_main)
  gtest_discover_tests(korvane_printed_text_test DISCOVERY_TIMEOUT 60)
endif()
