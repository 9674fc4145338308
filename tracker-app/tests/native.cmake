# Tests of the native bindings: decision logic against fakes (unit) and the X11 layer on a
# private Xvfb desktop (integration).
find_package(PkgConfig REQUIRED)
pkg_check_modules(NATIVE_TEST_DEPS REQUIRED IMPORTED_TARGET libwebp stb)
set(NATIVE_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

file(GLOB NATIVE_UNIT_TESTS CONFIGURE_DEPENDS ${NATIVE_TESTS_DIR}/unit/native_*_test.cpp)
foreach(src IN LISTS NATIVE_UNIT_TESTS)
  get_filename_component(name ${src} NAME_WE)
  quorvel_test(app_${name} LABEL unit SOURCES ${src}
    LIBS app_native app_test_support PkgConfig::NATIVE_TEST_DEPS)
endforeach()

file(GLOB NATIVE_INTEGRATION_TESTS CONFIGURE_DEPENDS
  ${NATIVE_TESTS_DIR}/integration/native_*_test.cpp)
foreach(src IN LISTS NATIVE_INTEGRATION_TESTS)
  get_filename_component(name ${src} NAME_WE)
  quorvel_test(app_${name} LABEL integration SOURCES ${src}
    LIBS app_native app_lib app_test_support PkgConfig::NATIVE_TEST_DEPS)
endforeach()

# The stand-in Screenshot portal the Wayland tests talk to over a private session bus.
pkg_check_modules(PORTAL_STAND_IN_DEPS REQUIRED IMPORTED_TARGET libsystemd)
add_executable(screenshot_portal_stand_in ${NATIVE_TESTS_DIR}/support/screenshot_portal_stand_in.cpp)
target_link_libraries(screenshot_portal_stand_in PRIVATE app_native PkgConfig::PORTAL_STAND_IN_DEPS)
quorvel_warnings(screenshot_portal_stand_in)
if(TARGET app_native_wayland_test)
  add_dependencies(app_native_wayland_test screenshot_portal_stand_in)
  target_compile_definitions(app_native_wayland_test PRIVATE
    QUORVEL_PORTAL_STAND_IN="$<TARGET_FILE:screenshot_portal_stand_in>")
endif()

# A sway that cannot start fails the Wayland tests with its reason instead of skipping them.
if(TARGET app_native_wayland_test)
  add_test(NAME app_native_wayland_start_failure
    COMMAND sh ${NATIVE_TESTS_DIR}/integration/wayland_start_failure.sh
      $<TARGET_FILE:app_native_wayland_test>)
  set_tests_properties(app_native_wayland_start_failure PROPERTIES LABELS integration TIMEOUT 120)
endif()
