# Installation on Linux: the header, libkorvane.so.6 with its links, the korvane command with its
# manual page and bash completion, a CMake package (find_package(korvane 6.1) gives
# korvane::korvane) and the pkg-config file korvane.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${PROJECT_SOURCE_DIR}/command/korvane.cmake)

set(korvane_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/korvane)
set(korvane_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/include/korvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# libkorvane.so.6.1.0 with the links libkorvane.so.6 (the SONAME) and libkorvane.so (for linking).
target_include_directories(korvane INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS korvane EXPORT korvane-targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The installed command finds the library beside it, under whatever prefix the tree lands in.
file(RELATIVE_PATH korvane_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(korvane_command PROPERTIES INSTALL_RPATH "$ORIGIN/${korvane_bin_to_lib}")
install(TARGETS korvane_command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/command/korvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for the completion of a command it has not loaded yet, by its name.
install(FILES ${PROJECT_SOURCE_DIR}/command/korvane.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME korvane)

install(EXPORT korvane-targets NAMESPACE korvane:: FILE korvane-targets.cmake
        DESTINATION ${korvane_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvane-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/korvane-config.cmake INSTALL_DESTINATION ${korvane_package_dir})
# Any 6.x at or above the one asked for; another major version is another interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvane-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvane-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/korvane-config-version.cmake
        DESTINATION ${korvane_package_dir})

# korvane.pc finds its prefix from its own folder (pkg-config's pcfiledir), so it stays right for
# `cmake --install --prefix`, DESTDIR and a moved tree, as the CMake package does.
if(IS_ABSOLUTE "${korvane_pkgconfig_dir}")
  set(KORVANE_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH korvane_pc_up /${korvane_pkgconfig_dir} /)
  string(REGEX REPLACE "/$" "" korvane_pc_up ${korvane_pc_up})
  set(KORVANE_PC_PREFIX "\${pcfiledir}/${korvane_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KORVANE_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(KORVANE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvane.pc DESTINATION ${korvane_pkgconfig_dir})
