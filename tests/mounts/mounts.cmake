# Changes and reads on real FAT and exFAT images and FUSE mounts, through the drivers that serve
# them; skipped, saying why, where the machine cannot mount them (no root, no /dev/fuse, a driver
# not installed). tools/test.sh installs the drivers. Run in the plain build only: its workers are
# python3 processes, which would have to load a sanitizer's runtime.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()
if(KORVANE_PYTHON3)
  add_test(NAME mounts.fuse
    COMMAND ${KORVANE_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/mounts_test.py $<TARGET_FILE:korvane>)
  set_tests_properties(mounts.fuse PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
else()
  korvane_skipped_test(mounts.fuse "python3 is not installed")
endif()
