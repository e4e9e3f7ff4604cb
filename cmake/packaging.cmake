# The Debian package, built with `cpack` in the build directory. It installs
# to CMAKE_INSTALL_PREFIX (set it to /usr for a device), the prefix that the
# units and the activation file were configured with.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME usage-statistics)
set(CPACK_PACKAGE_VENDOR Norvane)
set(CPACK_PACKAGE_CONTACT "Norvane device software <devices@norvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Keeps the boot count, the reboot count and the total usage time of the
device on its persistent partition, and serves them on the system bus as
com.norvane.UsageStatistics1.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for our stand-in libraries.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Debian ships its programs and libraries stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus, polkitd")
if(USE_PLATFORM_LIBRARIES)
  # The device's libraries come with its platform, not with this package;
  # dpkg-shlibdeps has to find them to read the binary's needs.
  get_filename_component(nrvlog_dir "${NRVLOG_LIBRARY}" DIRECTORY)
  get_filename_component(tellu_dir "${TELLU_LIBRARY}" DIRECTORY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${nrvlog_dir};${tellu_dir}")
endif()

# The package's architecture is the target's, not the build machine's.
find_program(DPKG_ARCHITECTURE dpkg-architecture)
if(CMAKE_LIBRARY_ARCHITECTURE AND DPKG_ARCHITECTURE)
  execute_process(COMMAND ${DPKG_ARCHITECTURE} -qDEB_HOST_ARCH -t${CMAKE_LIBRARY_ARCHITECTURE}
                  OUTPUT_VARIABLE USAGE_STATISTICS_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(USAGE_STATISTICS_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${USAGE_STATISTICS_DEB_ARCH}")
  # dpkg-shlibdeps looks for the libraries of the architecture it is told.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake.in ${CMAKE_BINARY_DIR}/cpack-project.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-project.cmake)
endif()

# Our maintainer scripts replace the ones CPack writes, which would run
# ldconfig themselves: the ldconfig trigger does that. postinst makes the
# tmpfiles directories on a running system as at boot, and both let the
# service manager see the units come and go.
foreach(script postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
