# The Debian package (cpack -G DEB in a build directory): every installed program, its unit (not
# enabled), its configuration as a conffile, its log directory.
set(CPACK_PACKAGE_NAME telelink)
set(CPACK_PACKAGE_VENDOR "Brevik")
set(CPACK_PACKAGE_CONTACT "Brevik telelink maintainers <telelink@brevik.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CSTA link daemons between a CSTA server and a PBX")
# The extended description, in lines that Debian's tools show as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "dravel relays CSTA messages between one TCP client (the CSTA server) and a"
       "PBX on a V.24 serial line, using the BSC-style link protocol; kolmar does"
       "the same over an ISDN data call placed through CAPI 2.0. Both run as"
       "systemd services, report their state to systemd and serve their counters"
       "to Prometheus."
       "."
       "pbxsim (a PBX on a pseudo-terminal) and capisim (an ISDN controller and a"
       "PBX behind a CAPI library of its own) are for trying them without"
       "hardware. telelink-trace tells what happened on a link, frame by frame,"
       "from their log files.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Files for /etc and /var are installed by absolute path (see TelelinkInstallSystemFiles.cmake).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries a program opens at run time, which dpkg-shlibdeps cannot see (telelink_install_daemon's
# RUNTIME_DEPENDS).
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${TELELINK_RUNTIME_DEPENDS})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)

# Every daemon's configuration is a conffile: an operator's edits survive upgrades.
set(conffiles "")
foreach(name IN LISTS TELELINK_PACKAGED_DAEMONS)
  string(APPEND conffiles "/etc/${name}/${name}.conf\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${conffiles}")

# Maintainer scripts: systemd reads the units again on install and removal, the units (template
# instances too) are stopped before removal, and a purge removes the log directories.
set(TELELINK_UNITS "")
foreach(name IN LISTS TELELINK_PACKAGED_DAEMONS)
  string(APPEND TELELINK_UNITS "${name}.service '${name}@*.service' ")
endforeach()
string(STRIP "${TELELINK_UNITS}" TELELINK_UNITS)
string(JOIN " " TELELINK_DAEMONS ${TELELINK_PACKAGED_DAEMONS})
set(maintainer_scripts "")
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in ${CMAKE_BINARY_DIR}/packaging/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
  list(APPEND maintainer_scripts ${CMAKE_BINARY_DIR}/packaging/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles ${maintainer_scripts})

# The package's own copyright and changelog, where Debian's tools look for them.
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog}
                   DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(telelink_changelog ALL DEPENDS ${changelog})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
