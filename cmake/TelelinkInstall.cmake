# Installation of the link programs and their tools, shared by every program: one call each.
#
#   telelink_install_daemon(dravel)
#                                     the program (sbin), its systemd unit and template unit
#                                     <name>@.service (not enabled), its example configuration (doc
#                                     and /etc/<name>), its log directory and its man pages <name>(8) and
#                                     <name>.conf(5) from docs/man
#   telelink_install_daemon(kolmar RUNTIME_DEPENDS libcapi20-3)
#                                     the same; the package depends on what the program opens at
#                                     run time, which dpkg-shlibdeps cannot see
#   telelink_install_tool(pbxsim)     a tool for people and tests (bin), with its man page <name>(1)
#   telelink_install_tool(capisim PRIVATE_LIBRARIES capisim_capi20)
#                                     the same, with libraries of its own in lib/telelink/<name>,
#                                     never in the system's library path
#
# Files for /etc and /var go there only when the prefix is /usr (the package, or a system
# install); under any other prefix they stay below it, so "cmake --install --prefix <dir>" never
# touches the system. The decision is made at install time, so the prefix of --prefix and of
# the package both count.
include(GNUInstallDirs)

set(TELELINK_PACKAGED_DAEMONS "" CACHE INTERNAL "")
set(TELELINK_RUNTIME_DEPENDS "" CACHE INTERNAL "")

function(telelink_install_tool target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PRIVATE_LIBRARIES")
  if(NOT TARGET ${target})
    return()
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(library IN LISTS arg_PRIVATE_LIBRARIES)
    install(TARGETS ${library} LIBRARY DESTINATION lib/telelink/${target} NAMELINK_SKIP)
  endforeach()
  telelink_man_pages(${target})
endfunction()

# The man pages of a program (those of them that exist), compressed at build time.
function(telelink_man_pages name)
  set(pages "")
  foreach(source ${CMAKE_SOURCE_DIR}/docs/man/${name}.1 ${CMAKE_SOURCE_DIR}/docs/man/${name}.8
                 ${CMAKE_SOURCE_DIR}/docs/man/${name}.conf.5)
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
  if(pages)
    add_custom_target(${name}_man_pages ALL DEPENDS ${pages})
  endif()
endfunction()

# One copy of the documents for the whole package, in /usr/share/doc/telelink beside its copyright,
# laid out as in the source tree so that their relative links hold: README.md, docs/, and the
# example configurations in packaging/ (telelink_install_daemon).
function(telelink_install_documents)
  file(GLOB documents CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/telelink)
  install(FILES ${documents} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/telelink/docs)
endfunction()

function(telelink_install_daemon name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "RUNTIME_DEPENDS")
  if(NOT TARGET ${name})
    return()
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/telelink)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${name}.conf.example DESTINATION ${docdir}/packaging)
  telelink_man_pages(${name})
  install(CODE "
    set(TELELINK_NAME ${name})
    set(TELELINK_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
    set(TELELINK_STAGE_DIR \"${CMAKE_BINARY_DIR}/packaging\")
    set(TELELINK_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/TelelinkInstallSystemFiles.cmake\")")
  set(TELELINK_PACKAGED_DAEMONS ${TELELINK_PACKAGED_DAEMONS} ${name} CACHE INTERNAL "")
  set(TELELINK_RUNTIME_DEPENDS ${TELELINK_RUNTIME_DEPENDS} ${arg_RUNTIME_DEPENDS} CACHE INTERNAL "")
endfunction()
