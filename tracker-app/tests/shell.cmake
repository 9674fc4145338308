# Tests of the desktop shell (app_shell).
foreach(name shell_tint_test shell_commands_test shell_executor_test shell_url_policy_test
             shell_positioning_test shell_run_shell_test)
  quorvel_test(app_${name} LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/unit/${name}.cpp
               LIBS app_shell)
endforeach()
quorvel_test(app_shell_bridge_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unit/shell_bridge_test.cpp LIBS app_shell app_test_support)

quorvel_test(app_shell_desktop_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/shell_desktop_test.cpp
  LIBS app_shell app_test_support)

add_executable(shell_exit_probe ${CMAKE_CURRENT_LIST_DIR}/integration/shell_exit_probe.cpp)
target_link_libraries(shell_exit_probe PRIVATE app_shell)
quorvel_warnings(shell_exit_probe)
quorvel_test(app_shell_exit_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/shell_exit_test.cpp
  LIBS app_test_support)
target_compile_definitions(app_shell_exit_test PRIVATE
  SHELL_EXIT_PROBE="$<TARGET_FILE:shell_exit_probe>")
add_dependencies(app_shell_exit_test shell_exit_probe)
qt_add_resources(app_shell_desktop_test shell_test_pages
  PREFIX /ui/shell-tests
  BASE ${CMAKE_CURRENT_LIST_DIR}/support
  FILES ${CMAKE_CURRENT_LIST_DIR}/support/shell_probe.html)
