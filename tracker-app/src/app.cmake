# app_logic: the application's platform-free logic (state, commands, loops) with no Qt;
# each area adds its sources from its own fragment (src/logic_*.cmake) with target_sources.
# app_main: the Qt glue and start-up, linked into quorvel-app.
find_package(PkgConfig REQUIRED)
pkg_check_modules(APP_SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(app_logic STATIC
  ${CMAKE_CURRENT_LIST_DIR}/latest_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unsaved_blocks.cpp)
target_include_directories(app_logic PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The environment speed-ups of test_hooks.hpp exist only in test builds, never in a release.
if(QUORVEL_TEST_HOOKS)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/test_hooks.cpp PROPERTIES
    COMPILE_DEFINITIONS QUORVEL_TEST_HOOKS)
endif()
target_link_libraries(app_logic PUBLIC app_lib app_config tracker_core PkgConfig::APP_SODIUM)
quorvel_warnings(app_logic)

add_library(app_main STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_privacy.cpp)
target_link_libraries(app_main PUBLIC
  app_logic app_shell app_toast app_native app_keychain app_updater_wiring)
# Qt's "emit" keyword macro would clash with AppHandle::emit.
target_compile_definitions(app_main PRIVATE QT_NO_KEYWORDS)
quorvel_warnings(app_main)
