# The Windows installers in the build folder, made with wixl by scripts/build-msi, which fails on any
# wixl warning and checks the built tables: telelink-<version>.msi (dravel and kolmar) and
# telelink-workstation-<version>.msi (Agentor and OstraSetup).
find_program(TELELINK_WIXL wixl)
if(NOT TELELINK_WIXL)
  message(STATUS "wixl not found: no MSI is built (scripts/bootstrap installs it)")
  return()
endif()
# Installed beside the programs: a removal waits with it for the services to stop.
add_executable(servicewait ${CMAKE_SOURCE_DIR}/packaging/windows/ServiceWait.cpp)
set_target_properties(servicewait PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
telelink_warnings(servicewait)
file(GLOB documents CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)

# One package: its name, then DEPENDS the programs and files it packs beside the documents.
function(telelink_msi package)
  cmake_parse_arguments(PARSE_ARGV 1 msi "" "" "DEPENDS")
  set(output ${CMAKE_BINARY_DIR}/${package}-${PROJECT_VERSION}.msi)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-msi -p ${package} ${PROJECT_VERSION} ${CMAKE_BINARY_DIR} ${output}
    DEPENDS ${msi_DEPENDS}
            ${CMAKE_SOURCE_DIR}/packaging/windows/${package}.wxs
            ${CMAKE_SOURCE_DIR}/packaging/copyright
            ${CMAKE_SOURCE_DIR}/README.md
            ${documents}
            ${CMAKE_SOURCE_DIR}/scripts/build-msi
            ${CMAKE_SOURCE_DIR}/scripts/check-msi
    COMMENT "Building the MSI ${package}-${PROJECT_VERSION}.msi"
    VERBATIM)
  add_custom_target(msi-${package} ALL DEPENDS ${output})
endfunction()

telelink_msi(telelink DEPENDS dravel kolmar servicewait
                              ${CMAKE_SOURCE_DIR}/packaging/dravel.conf.example
                              ${CMAKE_SOURCE_DIR}/packaging/kolmar.conf.example
                              ${CMAKE_SOURCE_DIR}/scripts/windows-configuration)
telelink_msi(telelink-workstation DEPENDS agentor ostrasetup)
add_custom_target(msi DEPENDS msi-telelink msi-telelink-workstation)
