# app_updater: the signed self-update (manifest, versions, minisign verification, download,
# installation by folder swap) and its check/install logic, without Qt.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UPDATER_SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(CURL REQUIRED)

set(QUORVEL_UPDATER_PUBKEY_B64 "" CACHE STRING
    "Update signing public key: base64 of the two-line minisign public key text (empty: updates are refused)")
if(NOT QUORVEL_UPDATER_PUBKEY_B64 MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "QUORVEL_UPDATER_PUBKEY_B64 must be standard base64")
endif()

add_library(app_updater STATIC
  ${CMAKE_CURRENT_LIST_DIR}/updater/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater/facility.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater/install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater/minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater/version.cpp)
target_include_directories(app_updater PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(app_updater PUBLIC tracker_core PRIVATE app_lib PkgConfig::UPDATER_SODIUM CURL::libcurl)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/updater/facility.cpp PROPERTIES
  COMPILE_DEFINITIONS "QUORVEL_UPDATER_PUBKEY_B64=\"${QUORVEL_UPDATER_PUBKEY_B64}\"")
quorvel_warnings(app_updater)

# Install rules and the release archive.
include(${PROJECT_SOURCE_DIR}/cmake/Packaging.cmake)
