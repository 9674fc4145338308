# Tests of the URL scheme registration, the single-instance socket and deep-link delivery.
quorvel_test(app_shell_deep_links_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unit/shell_deep_links_test.cpp
  LIBS app_shell app_test_support)

quorvel_test(app_shell_single_instance_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/shell_single_instance_test.cpp
  LIBS app_test_support)
target_compile_definitions(app_shell_single_instance_test PRIVATE
  QUORVEL_APP="$<TARGET_FILE:quorvel-app>")
add_dependencies(app_shell_single_instance_test quorvel-app)
