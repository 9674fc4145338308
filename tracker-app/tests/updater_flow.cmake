# Whole update flows against a devserver: a release withdrawn before installing, the update
# service unreachable, archives with bad signatures, and an installation that restarts into
# the new program.
quorvel_test(app_updater_flow_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/updater_flow_test.cpp
  LIBS app_updater_wiring updater_test_support core_devserver_support)
add_dependencies(app_updater_flow_test quorvel-devserver)
