# The tick loop, the tracking and latest-capture commands and the weekly totals, each
# against a devserver started by the test.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TICKLOOP_TEST_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(TICKLOOP_TEST_WEBP REQUIRED IMPORTED_TARGET libwebp)
foreach(name tick_loop_test tracking_commands_test latest_capture_commands_test
             weekly_totals_test)
  quorvel_test(app_${name} LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/${name}.cpp
    LIBS app_logic app_test_support core_test_support core_devserver_support
         PkgConfig::TICKLOOP_TEST_SQLITE)
  add_dependencies(app_${name} quorvel-devserver)
endforeach()
# Real WebP pictures for the portal's descriptions.
target_link_libraries(app_tick_loop_test PRIVATE PkgConfig::TICKLOOP_TEST_WEBP)

# A second process that holds the queue locked (tests/support/queue_locker.cpp); the tick loop
# tests and the end-to-end tests lock the queue with it.
add_executable(quorvel-queue-locker ${CMAKE_CURRENT_LIST_DIR}/support/queue_locker.cpp)
quorvel_warnings(quorvel-queue-locker)
target_link_libraries(quorvel-queue-locker PRIVATE PkgConfig::TICKLOOP_TEST_SQLITE)
foreach(name tick_loop_test latest_capture_commands_test)
  target_compile_definitions(app_${name} PRIVATE
    QUORVEL_QUEUE_LOCKER="$<TARGET_FILE:quorvel-queue-locker>")
  add_dependencies(app_${name} quorvel-queue-locker)
endforeach()
