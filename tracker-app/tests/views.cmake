# The web views in headless Chromium with a fake bridge (node's test runner, playwright-core).
add_test(NAME ui_views COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/../ui/tests/run.sh)
set_tests_properties(ui_views PROPERTIES LABELS ui TIMEOUT 600)
