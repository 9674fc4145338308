# The Debian package (label "package"): built once by cpack as a fixture, then checked (file
# list, control fields, permissions, desktop-file-validate, appstreamcli, lintian) and its
# program run from a root unpacked with dpkg-deb -x on the e2e desktop.
if(NOT TARGET quorvel-app)
  return()
endif()

set(PACKAGE_TEST_DIR ${CMAKE_BINARY_DIR}/package-test)
add_test(NAME package.build
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/package/build_deb.sh ${CMAKE_BINARY_DIR} ${PACKAGE_TEST_DIR})
set_tests_properties(package.build PROPERTIES
  LABELS package TIMEOUT 600 FIXTURES_SETUP quorvel_deb)

add_test(NAME package.contents
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/package/check_deb.sh ${PACKAGE_TEST_DIR} ${PROJECT_VERSION}
          ${QUORVEL_DEB_VERSION})
set_tests_properties(package.contents PROPERTIES
  LABELS package TIMEOUT 600 FIXTURES_REQUIRED quorvel_deb)

quorvel_e2e_executable(package_e2e_test ${CMAKE_CURRENT_LIST_DIR}/package/package_e2e_test.cpp)
target_link_libraries(package_e2e_test PRIVATE app_lib)
target_compile_definitions(package_e2e_test PRIVATE
  QUORVEL_DEB_DIR="${PACKAGE_TEST_DIR}" QUORVEL_VERSION="${PROJECT_VERSION}")
add_test(NAME package.unpacked_copy
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/support/with_keyring.sh $<TARGET_FILE:package_e2e_test>)
set_tests_properties(package.unpacked_copy PROPERTIES
  LABELS package TIMEOUT 300 FIXTURES_REQUIRED quorvel_deb)

# This test build (QUORVEL_TEST_HOOKS=ON) must not pack without the tests' own flag, and the
# packaging scripts refuse a build that names no backend or a loopback one.
add_test(NAME package.refuses_unfit_builds
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package/refuses_unfit_builds.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR})
set_tests_properties(package.refuses_unfit_builds PROPERTIES LABELS package TIMEOUT 120)
