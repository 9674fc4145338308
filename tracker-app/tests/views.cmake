# The web views in headless Chromium with a fake bridge (node's test runner, playwright-core).
# Screenshots of the main states are kept as artifacts in the build tree.
add_test(NAME ui_views COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/../ui/tests/run.sh)
set_tests_properties(ui_views PROPERTIES LABELS ui TIMEOUT 600
  ENVIRONMENT "UI_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/ui")
