#!/bin/sh
# Builds the Debian package from the build folder into OUT_DIR, as scripts/package does.
#   build_deb.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cd "$build"
cpack -G DEB --config CPackConfig.cmake -D QUORVEL_PACKAGE_TEST_BUILD=ON -B "$out"
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb
