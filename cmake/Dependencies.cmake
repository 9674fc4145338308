# Every library the project links, found once here as one imported target each. The targets
# are defined in the top folder, so every subfolder sees them; no CMakeLists below it looks a
# library up again.
#
#   everywhere        PkgConfig::SQLITE3 PkgConfig::SODIUM PkgConfig::WEBP PkgConfig::HTTPLIB
#                     CURL::libcurl nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads
#                     GTest::gtest GTest::gmock
#   the backend       PkgConfig::PQ (libpq) OpenSSL::Crypto OpenSSL::SSL
#   the application   Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel Qt6::Network
#                     PkgConfig::LIBSECRET PkgConfig::XCB PkgConfig::WAYLAND PkgConfig::SYSTEMD
#                     PkgConfig::PNG PkgConfig::STB, WAYLAND_SCANNER, WAYLAND_PROTOCOLS_DIR,
#                     PLASMA_IDLE_XML, FAKETIME_LIBRARY, QUORVEL_MINISIGN_TOOL
#   the benchmarks    benchmark::benchmark
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
find_package(OpenSSL 3 REQUIRED)

if(QUORVEL_BUILD_APP)
  find_package(Qt6 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel Network)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET
    xcb xcb-ewmh xcb-icccm xcb-randr xcb-shm xcb-screensaver xcb-image xcb-xfixes)
  pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
  pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
  # The idle protocols' client code is generated from the descriptions the distribution ships.
  pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
  find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
  set(PLASMA_IDLE_XML /usr/share/plasma-wayland-protocols/idle.xml)
  # libfaketime moves a launched application's wall clock in the end-to-end tests.
  find_library(FAKETIME_LIBRARY NAMES libfaketime.so.1 PATH_SUFFIXES faketime REQUIRED)
  # The updater's tests check signatures made by the real minisign tool.
  find_program(QUORVEL_MINISIGN_TOOL minisign)
  if(NOT QUORVEL_MINISIGN_TOOL)
    set(QUORVEL_MINISIGN_TOOL minisign)
  endif()
endif()

if(QUORVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
