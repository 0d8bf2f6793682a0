# Power loss: every state a crash may leave of every kind of change, under two persistence models.
add_executable(korvane_powerloss_tests
  ${CMAKE_CURRENT_LIST_DIR}/recording_file_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_states.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_states_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/powerloss_test.cpp)
target_include_directories(korvane_powerloss_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(korvane_powerloss_tests PRIVATE korvane korvane_store GTest::gtest_main)
gtest_discover_tests(korvane_powerloss_tests DISCOVERY_TIMEOUT 60)
