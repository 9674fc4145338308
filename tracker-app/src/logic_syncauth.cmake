target_sources(app_logic PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/auth_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_loop.cpp)
