# app_native: the operating-system bindings (screenshots, idle time, permissions, screen
# privacy). The decision logic is platform-free; x11/ holds the xcb side, linux/ what
# every Linux desktop shares.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NATIVE_DEPS REQUIRED IMPORTED_TARGET
  libwebp xcb xcb-ewmh xcb-icccm xcb-randr xcb-shm xcb-screensaver xcb-image)
find_package(Threads REQUIRED)

set(NATIVE_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(app_native STATIC
  ${NATIVE_DIR}/capture_decision.cpp
  ${NATIVE_DIR}/capture_scaling.cpp
  ${NATIVE_DIR}/image.cpp
  ${NATIVE_DIR}/last_input.cpp
  ${NATIVE_DIR}/permissions.cpp
  ${NATIVE_DIR}/running_apps.cpp
  ${NATIVE_DIR}/screen_privacy.cpp
  ${NATIVE_DIR}/screenshot.cpp
  ${NATIVE_DIR}/text.cpp
  ${NATIVE_DIR}/linux/privacy_settings.cpp
  ${NATIVE_DIR}/x11/x11_grab.cpp
  ${NATIVE_DIR}/x11/x11_platform.cpp
  ${NATIVE_DIR}/x11/x11_state.cpp
  ${NATIVE_DIR}/x11/x11_windows.cpp)
target_include_directories(app_native PUBLIC ${NATIVE_DIR}/..)
target_link_libraries(app_native PUBLIC tracker_core PRIVATE PkgConfig::NATIVE_DEPS Threads::Threads)
quorvel_warnings(app_native)
