# The tick loop, the tracking and latest-capture commands and the weekly totals cache.
target_sources(app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/latest_capture_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tick_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weekly_totals.cpp)
