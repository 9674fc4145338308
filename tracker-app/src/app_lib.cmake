# app_lib: the application's logic without Qt or X11 (settings, data directory, autostart,
# command line, log file, installed copy, the JSON text the pages receive).
add_library(app_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/installed_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
target_include_directories(app_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(app_lib PUBLIC tracker_core)
quorvel_warnings(app_lib)
