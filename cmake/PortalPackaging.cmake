# Install rules and the Debian package of quorvel-portal, apart from the application's.
#
# `cpack --config CPackPortalConfig.cmake` (scripts/package) makes
# quorvel-portal_<version>-1_<arch>.deb:
#   /usr/bin/quorvel-portal, the systemd unit quorvel-portal.service (a dynamic user, the
#   file system read-only), the manual page, and in /usr/share/doc/quorvel-portal the
#   environment file template portal.env.example, the nginx example, copyright and changelog;
#   the dependencies computed from the binary by dpkg-shlibdeps.
# Everything is in the component "portal", left out of a plain `cmake --install` and of the
# application's packages.
if(NOT TARGET quorvel-portal)
  return()
endif()

set(PORTAL_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/portal/deploy)
set(PORTAL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/portal-packaging)
if(NOT DEFINED QUORVEL_DEB_MAINTAINER)
  set(QUORVEL_DEB_MAINTAINER "Quorvel App developers <dev@quorvel.test>" CACHE STRING
      "Maintainer field of the Debian package")
  set(QUORVEL_DEB_RELEASE 1 CACHE STRING "Debian revision of the package")
endif()
set(PORTAL_DEB_VERSION ${PROJECT_VERSION}-${QUORVEL_DEB_RELEASE})

install(TARGETS quorvel-portal RUNTIME DESTINATION bin COMPONENT portal EXCLUDE_FROM_ALL)
install(FILES ${PORTAL_DEPLOY_DIR}/quorvel-portal.service
        DESTINATION lib/systemd/system COMPONENT portal EXCLUDE_FROM_ALL)
install(FILES ${PORTAL_DEPLOY_DIR}/portal.env.example ${PORTAL_DEPLOY_DIR}/nginx.conf.example
              ${PORTAL_DEPLOY_DIR}/copyright
        DESTINATION share/doc/quorvel-portal COMPONENT portal EXCLUDE_FROM_ALL)

# The changelog and the manual page compressed the way Debian wants them (gzip -9n). Day
# resolution, as for the application's (SOURCE_DATE_EPOCH, when set, fixes the date).
string(TIMESTAMP PORTAL_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(${PORTAL_DEPLOY_DIR}/changelog.in ${PORTAL_PACKAGING_OUT}/changelog @ONLY)
find_program(QUORVEL_GZIP gzip REQUIRED)
set(portal_packaging_outputs)
foreach(pair "quorvel-portal.8|${PORTAL_DEPLOY_DIR}/quorvel-portal.8|share/man/man8"
             "changelog.Debian|${PORTAL_PACKAGING_OUT}/changelog|share/doc/quorvel-portal")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  list(GET pair 2 destination)
  set(gz ${PORTAL_PACKAGING_OUT}/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${QUORVEL_GZIP} -9n -c ${source} > ${gz}
    DEPENDS ${source}
    COMMENT "Compressing ${name}")
  list(APPEND portal_packaging_outputs ${gz})
  install(FILES ${gz} DESTINATION ${destination} COMPONENT portal EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(quorvel-portal-package-files ALL DEPENDS ${portal_packaging_outputs})

# A CPack configuration of its own, so the application's CPackConfig.cmake stays as it is.
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackPortalConfig.cmake.in
               ${CMAKE_BINARY_DIR}/CPackPortalConfig.cmake @ONLY)

include(${PROJECT_SOURCE_DIR}/portal/deploy/tests/deploy.cmake)
