quorvel_test(app_state_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/app_state_test.cpp
  LIBS app_logic app_test_support)

quorvel_test(app_test_hooks_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/test_hooks_test.cpp
  LIBS app_logic)
if(QUORVEL_TEST_HOOKS)
  target_compile_definitions(app_test_hooks_test PRIVATE QUORVEL_TEST_HOOKS_EXPECTED=1)
endif()
