# The relocatable application folder and its release archive.
#
# `cpack -G TGZ` packs quorvel-app-<version>-<os>-<processor>.tar.gz holding one folder:
#   bin/quorvel-app        the application (its pages are compiled in)
#   quorvel-app.install    marks the folder as a self-updating installation
# The updater unpacks such an archive beside the installed folder and swaps it in.
if(NOT TARGET quorvel-app)
  return()
endif()

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" QUORVEL_PLATFORM)

install(TARGETS quorvel-app RUNTIME DESTINATION bin COMPONENT app)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/quorvel-app.install
     "This folder is a self-updating installation of quorvel-app; updates replace it whole.\n")
install(FILES ${CMAKE_BINARY_DIR}/packaging/quorvel-app.install DESTINATION . COMPONENT app)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME quorvel-app)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME quorvel-app-${PROJECT_VERSION}-${QUORVEL_PLATFORM})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Only the application's own component, whatever else the project installs.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};app;/")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
