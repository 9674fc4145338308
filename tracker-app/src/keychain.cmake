# The token store over the per-user secret store, and the configuration read from the
# environment with its build-time defaults.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# The application's backend when nothing else is configured: the local development
# server on loopback.
set(QUORVEL_DEFAULT_SUPABASE_URL "http://127.0.0.1:54321" CACHE STRING
    "Backend (Supabase project) URL used when SUPABASE_URL is not set")
set(QUORVEL_DEFAULT_PORTAL_URL "http://127.0.0.1:54321" CACHE STRING
    "Portal base URL used when PORTAL_URL is not set")
set(QUORVEL_DEFAULT_PUBLISHABLE_KEY "sb_publishable_quorvel_devserver_local" CACHE STRING
    "Backend publishable key used when SUPABASE_PUBLISHABLE_KEY is not set")

add_library(app_keychain STATIC ${CMAKE_CURRENT_LIST_DIR}/keychain_token_store.cpp)
target_include_directories(app_keychain PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(app_keychain PUBLIC tracker_core PRIVATE PkgConfig::LIBSECRET)
quorvel_warnings(app_keychain)

add_library(app_config STATIC ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
target_include_directories(app_config PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(app_config PUBLIC tracker_core)
target_compile_definitions(app_config PRIVATE
  "QUORVEL_DEFAULT_SUPABASE_URL=\"${QUORVEL_DEFAULT_SUPABASE_URL}\""
  "QUORVEL_DEFAULT_PORTAL_URL=\"${QUORVEL_DEFAULT_PORTAL_URL}\""
  "QUORVEL_DEFAULT_PUBLISHABLE_KEY=\"${QUORVEL_DEFAULT_PUBLISHABLE_KEY}\"")
quorvel_warnings(app_config)
