#!/bin/sh
# Checks the Debian package in DEB_DIR: its control fields, its exact file list with owners
# and modes, the icon sizes, the desktop entry (desktop-file-validate), the AppStream
# metainfo (its web addresses, screenshots and release notes; appstreamcli validate --pedantic)
# and lintian (no errors, no missing hardening).
#   check_deb.sh DEB_DIR VERSION DEB_VERSION
set -u
dir=$1
version=$2
deb_version=$3
failed=0
fail() { echo "FAILED: $*"; failed=1; }

deb=$(ls "$dir"/*.deb 2>/dev/null)
[ -f "$deb" ] || { echo "FAILED: no single .deb in $dir"; exit 1; }
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "quorvel-app_${deb_version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-deb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# ---- control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvel-app ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$deb_version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
field Description | head -n 1 | grep -q 'proof of work' || fail "Description: $(field Description)"
# Dependencies come from the binary (dpkg-shlibdeps), with the versions its symbols need, not
# from a hand-made list.
depends=$(field Depends)
echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' > "$tmp/depends"
for lib in libc6 libstdc++6 libqt6core6 libqt6webenginewidgets6 libqt6webchannel6 \
           libsqlite3-0 libcurl4 libsodium23 libsecret-1-0 libwebp7 libxcb1; do
  grep -qxF "$lib" "$tmp/depends" || fail "Depends lacks $lib: $depends"
done
echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "libc6 has no version: $depends"
# A tray on stock GNOME needs the AppIndicator extension; xdg-open hands the sign-in link over.
recommends=$(field Recommends)
for pkg in xdg-utils gnome-shell-extension-appindicator; do
  echo "$recommends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qxF "$pkg" \
    || fail "Recommends lacks $pkg: $recommends"
done

# ---- the file list: exactly these files, root-owned, with Debian's modes ----
dpkg-deb -c "$deb" > "$tmp/list"
awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $1, $2, $6 }' "$tmp/list" | sort > "$tmp/files"
{
  echo "-rwxr-xr-x root/root usr/bin/quorvel-app"
  echo "-rw-r--r-- root/root usr/share/applications/com.quorvel.app.desktop"
  echo "-rw-r--r-- root/root usr/share/doc/quorvel-app/changelog.Debian.gz"
  echo "-rw-r--r-- root/root usr/share/doc/quorvel-app/copyright"
  for size in 16 22 24 32 48 64 128 256 512; do
    echo "-rw-r--r-- root/root usr/share/icons/hicolor/${size}x${size}/apps/com.quorvel.app.png"
  done
  echo "-rw-r--r-- root/root usr/share/icons/hicolor/scalable/apps/com.quorvel.app.svg"
  echo "-rw-r--r-- root/root usr/share/man/man1/quorvel-app.1.gz"
  echo "-rw-r--r-- root/root usr/share/metainfo/com.quorvel.app.metainfo.xml"
} | sort > "$tmp/expected"
diff -u "$tmp/expected" "$tmp/files" > "$tmp/diff" || { fail "file list"; cat "$tmp/diff"; }
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print }' "$tmp/list" > "$tmp/odd-dirs"
[ ! -s "$tmp/odd-dirs" ] || { fail "folders not 0755"; cat "$tmp/odd-dirs"; }

# ---- the unpacked files ----
dpkg-deb -x "$deb" "$tmp/root"
share=$tmp/root/usr/share
for size in 16 22 24 32 48 64 128 256 512; do
  png=$share/icons/hicolor/${size}x${size}/apps/com.quorvel.app.png
  # The PNG header's width and height (big-endian, bytes 16 to 23).
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{ printf "%d %d", $3 * 256 + $4, $7 * 256 + $8 }')
  [ "$dims" = "$size $size" ] || fail "icon ${size}x${size} is $dims"
done
file -b "$tmp/root/usr/bin/quorvel-app" | grep -q 'not stripped' && fail "the program is not stripped"
grep -qx 'Exec=quorvel-app %u' "$share/applications/com.quorvel.app.desktop" || fail "Exec line"
grep -qx 'MimeType=x-scheme-handler/com.quorvel.app;' "$share/applications/com.quorvel.app.desktop" \
  || fail "MimeType line"
grep -q "<release version=\"$version\"" "$share/metainfo/com.quorvel.app.metainfo.xml" \
  || fail "the metainfo names no release $version"
zcat "$share/doc/quorvel-app/changelog.Debian.gz" | head -n 1 | grep -q "^quorvel-app ($deb_version)" \
  || fail "the changelog's first entry is not $deb_version"

echo "---- desktop-file-validate"
desktop-file-validate "$share/applications/com.quorvel.app.desktop" || fail "desktop-file-validate"
metainfo=$share/metainfo/com.quorvel.app.metainfo.xml
# What software centres show beside the description.
for want in '<url type="homepage">https://' '<url type="bugtracker">https://' \
  '<developer id=' '<internet>always</internet>' \
  '<image>https://[^<]*/popover-signed-out.png</image>' \
  '<image>https://[^<]*/popover-tracker.png</image>'; do
  grep -q "$want" "$metainfo" || fail "the metainfo lacks $want"
done
sed -n "/<release version=\"$version\"/,/<\/release>/p" "$metainfo" | grep -q '<description>' \
  || fail "the release $version has no description"

echo "---- appstreamcli validate --pedantic"
appstreamcli validate --no-net --pedantic --explain "$metainfo" > "$tmp/appstream" 2>&1 \
  || fail "appstreamcli validate"
cat "$tmp/appstream"
# Debian 12's appstreamcli (0.16) predates the <developer> element and notes it as unknown;
# every other note, warning or error fails.
grep -E '^[IWE]: ' "$tmp/appstream" | grep -v 'unknown-tag developer$' > "$tmp/appstream-notes"
[ ! -s "$tmp/appstream-notes" ] || fail "appstreamcli validate --pedantic is not clean"
echo "---- lintian"
# Errors fail the package; warnings and notes are shown for a human to judge.
lintian --fail-on error --display-info "$deb" > "$tmp/lintian" 2>&1
lintian_status=$?
cat "$tmp/lintian"
[ "$lintian_status" -eq 0 ] || fail "lintian exited $lintian_status"
! grep -q '^E: ' "$tmp/lintian" || fail "lintian reports errors"
# The binary carries the distribution's hardening (checked libc calls, full RELRO).
! grep -q 'hardening-no-' "$tmp/lintian" || fail "the program lacks hardening"

[ "$failed" -eq 0 ] && echo "package: all checks passed"
exit "$failed"
