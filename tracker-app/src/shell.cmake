# The desktop web-view shell on Qt 6 (app_shell) and the quorvel-app executable, whose
# main only calls app_lib::run (app_main).
find_package(Qt6 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel Network)

add_library(app_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shell/app_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/auto_hide.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/command_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/command_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/deep_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/desktop_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/executor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/exit_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/instance_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/logging_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/main_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/popover.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/positioning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/run_shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/tint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/tray_icon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/url_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/window_commands.cpp)
set_target_properties(app_shell PROPERTIES AUTOMOC ON)
target_include_directories(app_shell PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(app_shell PUBLIC
  tracker_core app_lib Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel Qt6::Network)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/shell/version.cpp PROPERTIES
  COMPILE_DEFINITIONS QUORVEL_APP_VERSION="${PROJECT_VERSION}")
quorvel_warnings(app_shell)

# The application's pages, embedded under qrc:/ui/: the pages, their style sheets and scripts
# (not the views' test tooling beside them).
set(APP_UI_DIR ${CMAKE_CURRENT_LIST_DIR}/../ui)
file(GLOB APP_UI_FILES CONFIGURE_DEPENDS
  ${APP_UI_DIR}/*.html ${APP_UI_DIR}/*.css ${APP_UI_DIR}/*.js
  ${APP_UI_DIR}/js/*.js ${APP_UI_DIR}/assets/*)
qt_add_resources(app_shell app_pages PREFIX /ui BASE ${APP_UI_DIR} FILES ${APP_UI_FILES})

# The Space Grotesk faces come from the pinned npm package and are embedded under /ui/fonts/.
set(APP_FONT_DIR ${CMAKE_CURRENT_BINARY_DIR}/ui-fonts)
set(APP_FONT_FILES)
foreach(weight 400 500 700)
  list(APPEND APP_FONT_FILES ${APP_FONT_DIR}/fonts/space-grotesk-latin-${weight}-normal.woff2)
endforeach()
add_custom_command(OUTPUT ${APP_FONT_FILES}
  COMMAND ${APP_UI_DIR}/tools/ensure-node-modules.sh
  COMMAND node ${APP_UI_DIR}/tools/copy-fonts.mjs ${APP_FONT_DIR}/fonts
  DEPENDS ${APP_UI_DIR}/package-lock.json ${APP_UI_DIR}/tools/copy-fonts.mjs
  COMMENT "Copying the views' fonts from the npm package")
qt_add_resources(app_shell app_fonts PREFIX /ui BASE ${APP_FONT_DIR} FILES ${APP_FONT_FILES})

add_executable(quorvel-app ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quorvel-app PRIVATE app_main)
set_target_properties(quorvel-app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tracker-app)
quorvel_warnings(quorvel-app)
