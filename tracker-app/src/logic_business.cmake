# Contracts and the daily report, screen summaries and capture consent.
target_sources(app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/consent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contracts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_summary.cpp)
