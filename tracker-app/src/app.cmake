# The application's own layer over the shell: shared state, start-up and the commands'
# wiring (app_main), linked into quorvel-app.
add_library(app_main STATIC
  ${CMAKE_CURRENT_LIST_DIR}/latest_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_privacy.cpp)
target_include_directories(app_main PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(PkgConfig REQUIRED)
pkg_check_modules(APP_MAIN_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(app_main PUBLIC
  app_shell app_native app_lib app_keychain app_config tracker_core PkgConfig::APP_MAIN_SODIUM)
quorvel_warnings(app_main)
