# The sync loop and the browser sign-in, each against its own devserver on loopback.
foreach(name sync_loop auth_link)
  quorvel_test(app_${name}_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/integration/${name}_test.cpp
    LIBS app_logic app_test_support core_test_support core_devserver_support)
  add_dependencies(app_${name}_test quorvel-devserver)
endforeach()
