# The Debian package (cpack -G DEB in a build directory): every installed program, its unit (not
# enabled), its configuration as a conffile, its log directory.
set(CPACK_PACKAGE_NAME telelink)
set(CPACK_PACKAGE_VENDOR "Brevik")
set(CPACK_PACKAGE_CONTACT "Brevik telelink maintainers <telelink@brevik.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CSTA link daemons between a CSTA server and a PBX")
set(CPACK_PACKAGE_DESCRIPTION "dravel relays CSTA messages between one TCP client (the CSTA server) and a PBX on a V.24 serial line. pbxsim is a PBX on a pseudo-terminal for trying dravel without hardware.")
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
# Libraries a program opens at run time, which dpkg-shlibdeps cannot see. kolmar: libcapi20-3.
set(TELELINK_RUNTIME_DEPENDS "")
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${TELELINK_RUNTIME_DEPENDS})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)

# Every daemon's configuration is a conffile: an operator's edits survive upgrades.
set(conffiles "")
foreach(name IN LISTS TELELINK_PACKAGED_DAEMONS)
  string(APPEND conffiles "/etc/${name}/${name}.conf\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
