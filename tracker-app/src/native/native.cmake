# app_native: the operating-system bindings (screenshots, idle time, permissions, screen
# privacy). The decision logic is platform-free; x11/ and wayland/ hold the two Linux
# window systems, linux/ what every Linux desktop shares.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NATIVE_DEPS REQUIRED IMPORTED_TARGET
  libwebp xcb xcb-ewmh xcb-icccm xcb-randr xcb-shm xcb-screensaver xcb-image xcb-xfixes
  wayland-client libsystemd libpng)
find_package(nlohmann_json REQUIRED)

# Client code of the idle protocols, generated from the descriptions the distribution ships.
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
set(PLASMA_IDLE_XML /usr/share/plasma-wayland-protocols/idle.xml)
set(WAYLAND_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
file(MAKE_DIRECTORY ${WAYLAND_GEN_DIR})
set(WAYLAND_GENERATED)
foreach(pair
    "ext-idle-notify-v1|${WAYLAND_PROTOCOLS_DIR}/staging/ext-idle-notify/ext-idle-notify-v1.xml"
    "kde-idle|${PLASMA_IDLE_XML}")
  string(REPLACE "|" ";" parts ${pair})
  list(GET parts 0 proto)
  list(GET parts 1 xml)
  add_custom_command(
    OUTPUT ${WAYLAND_GEN_DIR}/${proto}-client-protocol.h ${WAYLAND_GEN_DIR}/${proto}-protocol.c
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${WAYLAND_GEN_DIR}/${proto}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${WAYLAND_GEN_DIR}/${proto}-protocol.c
    DEPENDS ${xml} VERBATIM)
  list(APPEND WAYLAND_GENERATED ${WAYLAND_GEN_DIR}/${proto}-client-protocol.h
    ${WAYLAND_GEN_DIR}/${proto}-protocol.c)
endforeach()
# Generated C, so it keeps the compiler's default warnings.
add_library(app_wayland_protocols STATIC ${WAYLAND_GENERATED})
target_include_directories(app_wayland_protocols PUBLIC ${WAYLAND_GEN_DIR})
set_target_properties(app_wayland_protocols PROPERTIES POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)

set(NATIVE_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(app_native STATIC
  ${NATIVE_DIR}/capture_decision.cpp
  ${NATIVE_DIR}/capture_scaling.cpp
  ${NATIVE_DIR}/image.cpp
  ${NATIVE_DIR}/last_input.cpp
  ${NATIVE_DIR}/permissions.cpp
  ${NATIVE_DIR}/process_name.cpp
  ${NATIVE_DIR}/running_apps.cpp
  ${NATIVE_DIR}/screen_privacy.cpp
  ${NATIVE_DIR}/screenshot.cpp
  ${NATIVE_DIR}/text.cpp
  ${NATIVE_DIR}/window_system.cpp
  ${NATIVE_DIR}/linux/privacy_settings.cpp
  ${NATIVE_DIR}/linux/working_set.cpp
  ${NATIVE_DIR}/x11/x11_compositing_watch.cpp
  ${NATIVE_DIR}/x11/x11_desktop.cpp
  ${NATIVE_DIR}/x11/x11_grab.cpp
  ${NATIVE_DIR}/x11/x11_platform.cpp
  ${NATIVE_DIR}/x11/x11_state.cpp
  ${NATIVE_DIR}/x11/x11_windows.cpp
  ${NATIVE_DIR}/wayland/dbus_idle.cpp
  ${NATIVE_DIR}/wayland/layout_mask.cpp
  ${NATIVE_DIR}/wayland/png_file.cpp
  ${NATIVE_DIR}/wayland/screenshot_portal.cpp
  ${NATIVE_DIR}/wayland/sway_ipc.cpp
  ${NATIVE_DIR}/wayland/sway_toast_rules.cpp
  ${NATIVE_DIR}/wayland/wayland_client.cpp
  ${NATIVE_DIR}/wayland/wayland_platform.cpp)
target_include_directories(app_native PUBLIC ${NATIVE_DIR}/..)
target_link_libraries(app_native PUBLIC tracker_core
  PRIVATE PkgConfig::NATIVE_DEPS Threads::Threads nlohmann_json::nlohmann_json app_wayland_protocols)
quorvel_warnings(app_native)
