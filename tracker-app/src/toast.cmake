# app_toast: the screenshot notice (its text, page path and placement, the toast window on the
# shell and the shutter sound).
add_library(app_toast STATIC ${CMAKE_CURRENT_LIST_DIR}/screenshot_toast.cpp)
target_include_directories(app_toast PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(app_toast PUBLIC app_shell)
quorvel_warnings(app_toast)
