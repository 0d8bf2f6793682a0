# `cmake --install` into a prefix inside the build tree (moved once installed), then the installed
# files, the command, and a consumer built through find_package and through pkg-config. Tested in
# the plain build only: a consumer of a sanitizer build would need the sanitizer's flags.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

set(korvane_install_test ${CMAKE_CURRENT_LIST_DIR}/install_test.sh)
set(korvane_test_prefix ${CMAKE_CURRENT_BINARY_DIR}/installed)

add_test(NAME install.setup
  COMMAND bash ${korvane_install_test} install ${PROJECT_BINARY_DIR} ${korvane_test_prefix})
add_test(NAME install.cleanup COMMAND ${CMAKE_COMMAND} -E rm -rf ${korvane_test_prefix})
set_tests_properties(install.setup PROPERTIES FIXTURES_SETUP korvane_installed)
set_tests_properties(install.cleanup PROPERTIES FIXTURES_CLEANUP korvane_installed)

foreach(mode layout find-package pkg-config)
  add_test(NAME install.${mode}
    COMMAND bash ${korvane_install_test} ${mode} ${korvane_test_prefix} ${CMAKE_INSTALL_LIBDIR}
            ${PROJECT_VERSION} ${CMAKE_C_COMPILER})
  set_tests_properties(install.${mode} PROPERTIES
    FIXTURES_REQUIRED korvane_installed SKIP_RETURN_CODE 77)
endforeach()
