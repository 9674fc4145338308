# Configuration from the environment (unit) and the token store over a real secret store
# (integration).
quorvel_test(app_config_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unit/config_test.cpp
  LIBS app_config)

# The token store test needs its own session bus and keyring, so CTest runs the whole
# executable once inside with_keyring.sh instead of discovering and running each case bare.
add_executable(app_keychain_token_store_test
  ${CMAKE_CURRENT_LIST_DIR}/integration/keychain_token_store_test.cpp)
quorvel_warnings(app_keychain_token_store_test)
target_link_libraries(app_keychain_token_store_test PRIVATE
  app_keychain PkgConfig::LIBSECRET GTest::gmock GTest::gtest_main)
# The locked-keyring suite leaves its keyring locked, so it gets a keyring of its own.
set(with_keyring sh ${CMAKE_CURRENT_LIST_DIR}/support/with_keyring.sh)
add_test(NAME app_keychain_token_store_test
  COMMAND ${with_keyring} $<TARGET_FILE:app_keychain_token_store_test>
          --gtest_filter=-KeychainLockedTest.*)
add_test(NAME app_keychain_token_store_locked_test
  COMMAND ${with_keyring} $<TARGET_FILE:app_keychain_token_store_test>
          --gtest_filter=KeychainLockedTest.*)
set_tests_properties(app_keychain_token_store_test app_keychain_token_store_locked_test
  PROPERTIES LABELS integration TIMEOUT 120)
