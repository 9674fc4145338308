# The command line and the log file.
quorvel_test(app_command_line_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/command_line_test.cpp
  LIBS app_lib)
quorvel_test(app_log_file_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/log_file_test.cpp
  LIBS app_lib app_test_support)
add_test(NAME app_command_line_run
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/unit/command_line_run.sh $<TARGET_FILE:quorvel-app>
          ${PROJECT_VERSION})
set_tests_properties(app_command_line_run PROPERTIES LABELS unit TIMEOUT 60)
