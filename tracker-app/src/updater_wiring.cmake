# app_updater_wiring: the updater inside the application (its configuration from the state and
# the build, its events, its three commands and the background checks).
add_library(app_updater_wiring STATIC ${CMAKE_CURRENT_LIST_DIR}/updater_wiring.cpp)
target_include_directories(app_updater_wiring PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(app_updater_wiring PUBLIC app_updater app_shell app_logic)
quorvel_warnings(app_updater_wiring)
