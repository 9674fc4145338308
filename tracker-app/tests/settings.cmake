# The settings file, the data directory and the login autostart entry.
quorvel_test(app_settings_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/settings_test.cpp
  LIBS app_lib app_test_support)
quorvel_test(app_autostart_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/autostart_test.cpp
  LIBS app_lib app_test_support)
