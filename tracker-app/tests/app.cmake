quorvel_test(app_state_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/app_state_test.cpp
  LIBS app_logic app_test_support)
