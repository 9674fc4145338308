# End-to-end tests: the real quorvel-app under Xvfb + openbox + trayer against a seeded
# quorvel-devserver, its popover driven over the web engine's DevTools port. Each case runs
# as its own CTest entry inside with_keyring.sh, so it has a private session bus and secret
# store (the application keeps its tokens there) and the cases can run in parallel.
pkg_check_modules(E2E_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
find_package(nlohmann_json 3 REQUIRED)

# A GoogleTest executable on the e2e fixture (e2e/desktop_app.hpp), which starts the build's
# quorvel-app against a devserver.
# libfaketime moves a launched application's wall clock (DesktopApp::move_app_clock).
find_library(FAKETIME_LIBRARY NAMES libfaketime.so.1 PATH_SUFFIXES faketime REQUIRED)

function(quorvel_e2e_executable name source)
  add_executable(${name} ${source})
  quorvel_warnings(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/e2e)
  target_link_libraries(${name} PRIVATE
    app_test_support core_devserver_support app_keychain PkgConfig::E2E_SQLITE3
    GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUORVEL_APP="$<TARGET_FILE:quorvel-app>"
    QUORVEL_FAKETIME_LIBRARY="${FAKETIME_LIBRARY}")
  add_dependencies(${name} quorvel-app quorvel-devserver)
endfunction()

quorvel_e2e_executable(app_e2e_test ${CMAKE_CURRENT_LIST_DIR}/e2e/app_e2e_test.cpp)
target_sources(app_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e/popover_screen_test.cpp)

# Kill -9 cycles of the real application (see kill_cycle_test.cpp); it needs the test-hook
# clock, so it exists only in builds with QUORVEL_TEST_HOOKS.
if(QUORVEL_TEST_HOOKS)
  quorvel_e2e_executable(app_kill_cycle_test ${CMAKE_CURRENT_LIST_DIR}/e2e/kill_cycle_test.cpp)
  add_test(NAME app_e2e.kill_cycles
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/support/with_keyring.sh
            $<TARGET_FILE:app_kill_cycle_test>)
  set_tests_properties(app_e2e.kill_cycles PROPERTIES LABELS "e2e;killcycle" TIMEOUT 900)
endif()

# The popover driver scripts/run --headless uses to sign in (see popover_tool.cpp).
add_executable(quorvel-popover-tool ${CMAKE_CURRENT_LIST_DIR}/e2e/popover_tool.cpp)
quorvel_warnings(quorvel-popover-tool)
target_link_libraries(quorvel-popover-tool PRIVATE app_test_support nlohmann_json::nlohmann_json)

set(E2E_CASES
  ThePopoverOpensFromTheTraySignedOut
  AnUncreatableDataFolderEndsTheStartUpBeforeAnyWindow
  BrowserSignInReachesTheRunningAppThroughASecondLaunch
  ATrackedBlockArrivesWithItsScreenshotAndDeleteBothRemovesIt
  QuittingWhileTrackingQueuesTheBlockAndTheNextLaunchUploadsIt)
foreach(case IN LISTS E2E_CASES)
  add_test(NAME app_e2e.${case}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/support/with_keyring.sh
            $<TARGET_FILE:app_e2e_test> --gtest_filter=DesktopApp.${case})
  set_tests_properties(app_e2e.${case} PROPERTIES LABELS e2e TIMEOUT 300)
endforeach()

# The popover as the screen shows it: pixels and window geometry on a 1366x768 screen without
# and with a compositing manager, its see-through padding over a window behind it while a
# compositing manager comes and goes (and the toast's), and its placement over many fresh
# launches. The
# pictures of the screen are kept as PNG files in test-artifacts/ui.
foreach(case IN ITEMS
    LaptopScreen.TheCardFillsItsWindowAndScrollsInsideIt
    CompositedLaptopScreen.TheCardKeepsItsFrameAndScrollsInsideIt
    DesktopBehindThePopover.ThePaddingShowsTheWindowBehindWhileACompositorRuns
    DesktopBehindThePopover.TheToastsPaddingShowsTheWindowBehindWhileACompositorRuns
    PopoverOnScreen.EveryFreshLaunchOpensThePopoverUnderTheTrayIcon)
  add_test(NAME app_e2e.${case}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/support/with_keyring.sh
            $<TARGET_FILE:app_e2e_test> --gtest_filter=${case})
  set_tests_properties(app_e2e.${case} PROPERTIES LABELS e2e TIMEOUT 300
    ENVIRONMENT "UI_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/ui")
endforeach()

# The README's headless run, on this build.
add_test(NAME app_e2e.headless_run
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/e2e/headless_run_test.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR})
set_tests_properties(app_e2e.headless_run PROPERTIES LABELS e2e TIMEOUT 180)

# `scripts/run` stops with the devserver's failure instead of starting the application alone.
add_test(NAME app_run.without_backend
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/e2e/run_without_backend_test.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR})
set_tests_properties(app_run.without_backend PROPERTIES LABELS integration TIMEOUT 180
  RESOURCE_LOCK devserver_default_port)

# The log file after a sign-in, a token renewal and an upload: the run's lines, no secrets.
quorvel_e2e_executable(app_log_e2e_test ${CMAKE_CURRENT_LIST_DIR}/e2e/log_file_e2e_test.cpp)
add_test(NAME app_e2e.log_file
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/support/with_keyring.sh $<TARGET_FILE:app_log_e2e_test>)
set_tests_properties(app_e2e.log_file PROPERTIES LABELS e2e TIMEOUT 300)

# The application with its queue held locked by a second process (quorvel-queue-locker). One
# case moves the application's wall clock so that a slot ends in the test.
quorvel_e2e_executable(app_queue_lock_e2e_test
  ${CMAKE_CURRENT_LIST_DIR}/e2e/queue_lock_e2e_test.cpp)
target_compile_definitions(app_queue_lock_e2e_test PRIVATE
  QUORVEL_QUEUE_LOCKER="$<TARGET_FILE:quorvel-queue-locker>")
add_dependencies(app_queue_lock_e2e_test quorvel-queue-locker)
foreach(case IN ITEMS
    ABlockClosedByAStopWhileTheQueueIsLockedIsWrittenAndUploadedLater
    ACaptureDeletedAfterALockedSlotEndIsNeverUploaded)
  add_test(NAME app_e2e.${case}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/support/with_keyring.sh
            $<TARGET_FILE:app_queue_lock_e2e_test> --gtest_filter=QueueLockedApp.${case})
  set_tests_properties(app_e2e.${case} PROPERTIES LABELS e2e TIMEOUT 300)
endforeach()
