# The portal's deployment: its Debian package (label "package": built once by cpack as a
# fixture, then checked, and its program run from an unpacked root) and the nginx example in
# front of the real portal (label "integration").
set(PORTAL_PACKAGE_TEST_DIR ${CMAKE_BINARY_DIR}/portal-package-test)
add_test(NAME portal_package.build
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/build_portal_deb.sh ${CMAKE_BINARY_DIR}
          ${PORTAL_PACKAGE_TEST_DIR})
set_tests_properties(portal_package.build PROPERTIES
  LABELS package TIMEOUT 600 FIXTURES_SETUP quorvel_portal_deb)

add_test(NAME portal_package.contents
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_portal_deb.sh ${PORTAL_PACKAGE_TEST_DIR}
          ${PORTAL_DEB_VERSION})
set_tests_properties(portal_package.contents PROPERTIES
  LABELS package TIMEOUT 600 FIXTURES_REQUIRED quorvel_portal_deb)

add_test(NAME portal_package.unpacked_program
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_portal_deb.sh ${PORTAL_PACKAGE_TEST_DIR})
set_tests_properties(portal_package.unpacked_program PROPERTIES
  LABELS package TIMEOUT 120 FIXTURES_REQUIRED quorvel_portal_deb)

add_test(NAME portal_deploy.nginx_proxy
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/nginx_proxy_test.sh $<TARGET_FILE:quorvel-portal>
          ${PROJECT_SOURCE_DIR}/portal/deploy/nginx.conf.example)
set_tests_properties(portal_deploy.nginx_proxy PROPERTIES
  LABELS integration TIMEOUT 120 SKIP_RETURN_CODE 77)
