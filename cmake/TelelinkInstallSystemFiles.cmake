# Runs at install time (from telelink_install_daemon): the systemd unit with the paths of this
# installation, the configuration in <root>/etc/<name> (an existing one is kept) and the log
# directory <root>/var/log/<name>, where <root> is empty for the prefix /usr and the prefix
# otherwise.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(root "")
else()
  set(root "${CMAKE_INSTALL_PREFIX}")
endif()
set(TELELINK_PROGRAM_DIR "${CMAKE_INSTALL_PREFIX}/${TELELINK_SBINDIR}")
set(TELELINK_CONFIG_DIR "${root}/etc/${TELELINK_NAME}")

# Two units from one text: <name>.service reads <name>.conf and logs in /var/log/<name>; the
# template <name>@.service runs one more link per instance NAME, reading NAME.conf and logging in
# /var/log/<name>/NAME.
set(TELELINK_CONFIG_FILE "${TELELINK_CONFIG_DIR}/${TELELINK_NAME}.conf")
set(TELELINK_INSTANCE_SUFFIX "")
set(TELELINK_INSTANCE_PREFIX "")
configure_file("${TELELINK_SOURCE_DIR}/packaging/${TELELINK_NAME}.service.in"
               "${TELELINK_STAGE_DIR}/${TELELINK_NAME}.service" @ONLY)
set(TELELINK_CONFIG_FILE "${TELELINK_CONFIG_DIR}/%i.conf")
set(TELELINK_INSTANCE_SUFFIX "/%i")
set(TELELINK_INSTANCE_PREFIX "%i: ")
configure_file("${TELELINK_SOURCE_DIR}/packaging/${TELELINK_NAME}.service.in"
               "${TELELINK_STAGE_DIR}/${TELELINK_NAME}@.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${TELELINK_STAGE_DIR}/${TELELINK_NAME}.service" "${TELELINK_STAGE_DIR}/${TELELINK_NAME}@.service")

# An operator's edited configuration survives a reinstall.
if(NOT EXISTS "$ENV{DESTDIR}${TELELINK_CONFIG_DIR}/${TELELINK_NAME}.conf")
  file(INSTALL DESTINATION "${TELELINK_CONFIG_DIR}" TYPE FILE RENAME "${TELELINK_NAME}.conf"
       FILES "${TELELINK_SOURCE_DIR}/packaging/${TELELINK_NAME}.conf.example")
endif()
file(MAKE_DIRECTORY "$ENV{DESTDIR}${root}/var/log/${TELELINK_NAME}")
