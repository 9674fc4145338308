# Install rules, the release archive and the Debian package.
#
# `cpack -G TGZ` packs quorvel-app-<version>-<os>-<processor>.tar.gz holding one folder:
#   bin/quorvel-app        the application (its pages are compiled in)
#   quorvel-app.install    marks the folder as a self-updating installation
# The updater unpacks such an archive beside the installed folder and swaps it in.
#
# `cpack -G DEB` (scripts/package) makes quorvel-app_<version>-1_<arch>.deb for the system:
#   /usr/bin/quorvel-app, its desktop entry, hicolor icons, AppStream metainfo, manual page,
#   copyright and changelog; the dependencies computed from the binary by dpkg-shlibdeps.
# It has no self-update marker: that copy is updated by the package manager.
#
# Components: "app" (the program, in both), "archive" (the marker, TGZ only) and "desktop"
# (the desktop integration, DEB only).
if(NOT TARGET quorvel-app)
  return()
endif()

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" QUORVEL_PLATFORM)
set(QUORVEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/tracker-app/packaging)
set(QUORVEL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS quorvel-app RUNTIME DESTINATION bin COMPONENT app)
file(WRITE ${QUORVEL_PACKAGING_OUT}/quorvel-app.install
     "This folder is a self-updating installation of quorvel-app; updates replace it whole.\n")
# Only in the release archive: a plain `cmake --install` into a prefix such as /usr/local must
# not mark the whole prefix as a folder the updater may replace.
install(FILES ${QUORVEL_PACKAGING_OUT}/quorvel-app.install DESTINATION . COMPONENT archive
        EXCLUDE_FROM_ALL)

# ---- the desktop integration ----
string(TIMESTAMP QUORVEL_RELEASE_DATE "%Y-%m-%d" UTC)
# Day resolution, so that a build folder configured again the same day keeps its files
# (SOURCE_DATE_EPOCH, when set, fixes both dates).
string(TIMESTAMP QUORVEL_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
# The web addresses software centres show: the project's page, where faults are reported, and
# the folder holding the README's screenshots.
set(QUORVEL_HOMEPAGE_URL "https://quorvel.app" CACHE STRING "The project's home page")
set(QUORVEL_BUGTRACKER_URL "https://quorvel.app/issues" CACHE STRING "Where faults are reported")
set(QUORVEL_SCREENSHOT_BASE_URL "https://quorvel.app/docs"
    CACHE STRING "The web folder holding popover-signed-out.png and popover-tracker.png")
configure_file(${QUORVEL_PACKAGING_DIR}/com.quorvel.app.metainfo.xml.in
               ${QUORVEL_PACKAGING_OUT}/com.quorvel.app.metainfo.xml @ONLY)
configure_file(${QUORVEL_PACKAGING_DIR}/changelog.in ${QUORVEL_PACKAGING_OUT}/changelog @ONLY)

install(FILES ${QUORVEL_PACKAGING_DIR}/com.quorvel.app.desktop
        DESTINATION share/applications COMPONENT desktop)
install(FILES ${QUORVEL_PACKAGING_OUT}/com.quorvel.app.metainfo.xml
        DESTINATION share/metainfo COMPONENT desktop)
install(FILES ${QUORVEL_PACKAGING_DIR}/com.quorvel.app.svg
        DESTINATION share/icons/hicolor/scalable/apps COMPONENT desktop)
install(FILES ${QUORVEL_PACKAGING_DIR}/copyright
        DESTINATION share/doc/quorvel-app COMPONENT desktop)

# PNG sizes of the icon, rendered from the SVG; the manual page and the changelog compressed
# the way Debian wants them (gzip -9n: no name or time stamp inside).
set(QUORVEL_ICON_SIZES 16 22 24 32 48 64 128 256 512)
find_program(QUORVEL_RSVG_CONVERT rsvg-convert)
find_program(QUORVEL_GZIP gzip)
set(packaging_outputs)
if(QUORVEL_RSVG_CONVERT)
  foreach(size IN LISTS QUORVEL_ICON_SIZES)
    set(png ${QUORVEL_PACKAGING_OUT}/icons/${size}x${size}/com.quorvel.app.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVEL_PACKAGING_OUT}/icons/${size}x${size}
      COMMAND ${QUORVEL_RSVG_CONVERT} -w ${size} -h ${size} -o ${png}
              ${QUORVEL_PACKAGING_DIR}/com.quorvel.app.svg
      DEPENDS ${QUORVEL_PACKAGING_DIR}/com.quorvel.app.svg
      COMMENT "Rendering the ${size}x${size} icon")
    list(APPEND packaging_outputs ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
  endforeach()
else()
  message(WARNING "rsvg-convert not found (scripts/setup installs librsvg2-bin): "
                  "the Debian package will lack the icon's PNG sizes")
endif()
foreach(pair "quorvel-app.1|${QUORVEL_PACKAGING_DIR}/quorvel-app.1|share/man/man1"
             "changelog.Debian|${QUORVEL_PACKAGING_OUT}/changelog|share/doc/quorvel-app")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  list(GET pair 2 destination)
  set(gz ${QUORVEL_PACKAGING_OUT}/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${QUORVEL_GZIP} -9n -c ${source} > ${gz}
    DEPENDS ${source}
    COMMENT "Compressing ${name}")
  list(APPEND packaging_outputs ${gz})
  install(FILES ${gz} DESTINATION ${destination} COMPONENT desktop)
endforeach()
add_custom_target(quorvel-app-desktop-files ALL DEPENDS ${packaging_outputs})

# ---- CPack ----
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME quorvel-app)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME quorvel-app-${PROJECT_VERSION}-${QUORVEL_PLATFORM})
set(CPACK_PACKAGE_CONTACT "${QUORVEL_DEB_MAINTAINER}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The release archive holds the program and the marker, whatever else the project installs.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};app;/;${CMAKE_BINARY_DIR};${PROJECT_NAME};archive;/")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# What changes for the DEB generator (read by cpack for each generator it runs).
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVEL_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVEL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stock GNOME shows no tray icons; its AppIndicator extension shows StatusNotifierItem icons.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, gnome-shell-extension-appindicator")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray tracker that records proof of work for clients")
# The synopsis is the summary above; cpack indents these lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quorvel App lives in the tray. Sign in through the browser, pick one of your
contracts, type a memo and start a tracked session: time is cut into
ten-minute blocks aligned to the clock, one screenshot is taken as each block
closes unless the application in front is on your never-capture list, and
every closed block waits in a local queue until the backend has stored it.")
if(QUORVEL_TEST_HOOKS)
  set(QUORVEL_PACKAGE_HAS_TEST_HOOKS 1)
else()
  set(QUORVEL_PACKAGE_HAS_TEST_HOOKS 0)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/PackagingGenerator.cmake.in
               ${QUORVEL_PACKAGING_OUT}/PackagingGenerator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${QUORVEL_PACKAGING_OUT}/PackagingGenerator.cmake)
include(CPack)
