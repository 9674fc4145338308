# Contracts and the daily report, screen summaries, capture consent and the refresh-aware
# backend calls. The integration tests start their own devserver per test.
quorvel_test(app_contracts_rows_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unit/contracts_rows_test.cpp
  LIBS app_logic app_test_support core_test_support)

if(TARGET core_devserver_support)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BUSINESS_WEBP REQUIRED IMPORTED_TARGET libwebp)
  foreach(name token_refresh_test contracts_test screen_summary_test consent_test)
    quorvel_test(app_${name} LABEL integration
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/${name}.cpp
      LIBS app_logic app_test_support core_test_support core_devserver_support
           PkgConfig::BUSINESS_WEBP)
    add_dependencies(app_${name} quorvel-devserver)
  endforeach()
endif()
