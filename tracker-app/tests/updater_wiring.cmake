# The updater inside the application: its commands and events against a devserver that
# publishes the release manifest, with real minisign keys and a real installation swap.
quorvel_test(app_updater_wiring_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/updater_wiring_test.cpp
  LIBS app_updater_wiring updater_test_support core_devserver_support)
add_dependencies(app_updater_wiring_test quorvel-devserver)
