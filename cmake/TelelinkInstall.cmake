# Installation of the link programs and their tools, shared by every program: one call each.
#
#   telelink_install_daemon(dravel)   the program (sbin), its systemd unit (not enabled), its example
#                                     configuration (doc and /etc/<name>), its log directory and its
#                                     man pages <name>(8) and <name>.conf(5) from docs/man
#   telelink_install_tool(pbxsim)     a tool for people and tests (bin)
#
# Files for /etc and /var go there only when the prefix is /usr (the package, or a system
# install); under any other prefix they stay below it, so "cmake --install --prefix <dir>" never
# touches the system. The decision is made at install time, so the prefix of --prefix and of
# the package both count.
include(GNUInstallDirs)

set(TELELINK_PACKAGED_DAEMONS "" CACHE INTERNAL "")

function(telelink_install_tool target)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()

# The man pages of a program, compressed at build time.
function(telelink_man_pages name)
  set(pages "")
  foreach(source ${CMAKE_SOURCE_DIR}/docs/man/${name}.8 ${CMAKE_SOURCE_DIR}/docs/man/${name}.conf.5)
    if(NOT EXISTS ${source})
      continue()
    endif()
    get_filename_component(page ${source} NAME)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                       COMMAND gzip -9nc ${source} > ${compressed}
                       DEPENDS ${source} VERBATIM)
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    list(APPEND pages ${compressed})
  endforeach()
  add_custom_target(${name}_man_pages ALL DEPENDS ${pages})
endfunction()

function(telelink_install_daemon name)
  if(NOT TARGET ${name})
    return()
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${name})
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/${name}.conf.example
          DESTINATION ${docdir})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${docdir} FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE)
  telelink_man_pages(${name})
  install(CODE "
    set(TELELINK_NAME ${name})
    set(TELELINK_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
    set(TELELINK_STAGE_DIR \"${CMAKE_BINARY_DIR}/packaging\")
    set(TELELINK_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    set(TELELINK_DOCDIR \"${docdir}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/TelelinkInstallSystemFiles.cmake\")")
  set(TELELINK_PACKAGED_DAEMONS ${TELELINK_PACKAGED_DAEMONS} ${name} CACHE INTERNAL "")
endfunction()
