# The updater: pure logic (versions, manifest, progress, check/install with fakes), minisign
# verification against signatures of the real minisign tool, downloads and whole updates
# over loopback, and installation on temporary folders with real tar archives.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UPDATER_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_program(QUORVEL_MINISIGN_TOOL minisign)
if(NOT QUORVEL_MINISIGN_TOOL)
  set(QUORVEL_MINISIGN_TOOL minisign)
endif()

add_library(updater_test_support INTERFACE)
target_link_libraries(updater_test_support INTERFACE
  app_updater app_test_support PkgConfig::UPDATER_TEST_HTTPLIB PkgConfig::UPDATER_SODIUM)
target_compile_definitions(updater_test_support INTERFACE
  QUORVEL_MINISIGN="${QUORVEL_MINISIGN_TOOL}")

foreach(name version progress manifest minisign download install logic facility)
  quorvel_test(app_updater_${name}_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/unit/updater_${name}_test.cpp
    LIBS updater_test_support)
endforeach()
