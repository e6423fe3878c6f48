# The Windows installer of dravel and kolmar, telelink-<version>.msi in the build folder, made with
# wixl by scripts/build-msi, which fails on any wixl warning and checks the built tables.
find_program(TELELINK_WIXL wixl)
if(NOT TELELINK_WIXL)
  message(STATUS "wixl not found: no MSI is built (scripts/bootstrap installs it)")
  return()
endif()
set(TELELINK_MSI ${CMAKE_BINARY_DIR}/telelink-${PROJECT_VERSION}.msi)
# Installed beside the programs: a removal waits with it for the services to stop.
add_executable(servicewait ${CMAKE_SOURCE_DIR}/packaging/windows/ServiceWait.cpp)
set_target_properties(servicewait PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
telelink_warnings(servicewait)
file(GLOB documents CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
add_custom_command(
  OUTPUT ${TELELINK_MSI}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-msi ${PROJECT_VERSION} ${CMAKE_BINARY_DIR} ${TELELINK_MSI}
  DEPENDS dravel kolmar servicewait
          ${CMAKE_SOURCE_DIR}/packaging/windows/telelink.wxs
          ${CMAKE_SOURCE_DIR}/packaging/dravel.conf.example
          ${CMAKE_SOURCE_DIR}/packaging/kolmar.conf.example
          ${CMAKE_SOURCE_DIR}/packaging/copyright
          ${CMAKE_SOURCE_DIR}/README.md
          ${documents}
          ${CMAKE_SOURCE_DIR}/scripts/build-msi
          ${CMAKE_SOURCE_DIR}/scripts/check-msi
          ${CMAKE_SOURCE_DIR}/scripts/windows-configuration
  COMMENT "Building the MSI telelink-${PROJECT_VERSION}.msi"
  VERBATIM)
add_custom_target(msi ALL DEPENDS ${TELELINK_MSI})
