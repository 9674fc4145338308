#!/bin/sh
# Builds the portal's Debian package from the build folder into OUT_DIR, as scripts/package does.
#   build_portal_deb.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cd "$build"
cpack --config CPackPortalConfig.cmake -B "$out"
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb
