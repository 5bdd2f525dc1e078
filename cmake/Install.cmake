# What `cmake --install` puts under the prefix:
#   lib/libvorn.so.1.0.0 (libvorn.so.1, libvorn.so)   the core runtime library
#   lib/libvorn_backup.so                              the module, loaded at run
#                                                      time (bin/ on Windows)
#   bin/vorn-host                                      the reference host
#   include/vorn/host/...                              the host interfaces and the
#                                                      core library's declarations
#   lib/cmake/vorn/                                    find_package(vorn): vorn::vorn,
#                                                      vorn::backup
#   lib/pkgconfig/vorn.pc                              pkg-config --cflags --libs vorn
#   lib/systemd/system/vorn-host-watch@.service        the watch as a service
#   share/vorn/watch.conf.example                      its configuration
# (lib/ stands for the platform's library folder, CMAKE_INSTALL_LIBDIR.)
include(CMakePackageConfigHelpers)

set(VORN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorn CACHE STRING
    "Where find_package(vorn) finds the package, relative to the prefix")
set(VORN_INSTALL_SYSTEMDUNITDIR lib/systemd/system CACHE STRING
    "Where the systemd unit goes, relative to the prefix")

install(TARGETS vorn_core EXPORT vornTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vorn_backup EXPORT vornTargets LIBRARY DESTINATION ${VORN_INSTALL_MODULEDIR})
if(TARGET vorn-host)
  install(TARGETS vorn-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn/host
  FILES_MATCHING PATTERN "*.h")

install(EXPORT vornTargets NAMESPACE vorn:: DESTINATION ${VORN_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vornConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vornConfig.cmake INSTALL_DESTINATION ${VORN_INSTALL_CMAKEDIR})
# One major version keeps the frozen slots and the library's declarations.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vornConfig.cmake ${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${VORN_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from its own folder (pkg-config's pcfiledir),
# so that it holds wherever the tree is installed (cmake --install --prefix)
# or moved to afterwards.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}"
   OR IS_ABSOLUTE "${VORN_INSTALL_MODULEDIR}")
  message(FATAL_ERROR "The library, include and module folders must be relative to the prefix")
endif()
file(RELATIVE_PATH VORN_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VORN_PC_PREFIX "${VORN_PC_PREFIX}")
set(VORN_MODULE_FILE_NAME ${CMAKE_SHARED_MODULE_PREFIX}vorn_backup${CMAKE_SHARED_MODULE_SUFFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorn.pc.in ${PROJECT_BINARY_DIR}/vorn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The unit names vorn-host by its absolute path, which is known only once the
# prefix is (cmake --install --prefix may change it): it is written at install
# time.
if(TARGET vorn-host AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_vorn_unit ${PROJECT_BINARY_DIR}/vorn-host-watch@.service)
  install(CODE "
    set(VORN_HOST_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vorn-host\")
    configure_file(\"${PROJECT_SOURCE_DIR}/tools/vorn-host/systemd/vorn-host-watch@.service.in\"
                   \"${_vorn_unit}\" @ONLY)")
  install(FILES ${_vorn_unit} DESTINATION ${VORN_INSTALL_SYSTEMDUNITDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/vorn-host/systemd/watch.conf.example
    DESTINATION ${CMAKE_INSTALL_DATADIR}/vorn)
endif()
