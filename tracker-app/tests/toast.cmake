# Tests of the screenshot toast (app_toast): its text, page path, placement and sound player
# (unit), and the toast window on a private Xvfb + openbox desktop (integration).
quorvel_test(app_screenshot_toast_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unit/screenshot_toast_test.cpp
  LIBS app_toast)
quorvel_test(app_screenshot_toast_desktop_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/screenshot_toast_desktop_test.cpp
  LIBS app_toast app_test_support)
# The toast on a headless sway, the shell on its XWayland (integration).
quorvel_test(app_screenshot_toast_sway_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/screenshot_toast_sway_test.cpp
  LIBS app_toast app_native app_test_support)
