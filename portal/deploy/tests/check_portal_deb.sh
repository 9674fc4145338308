#!/bin/sh
# Checks the portal's Debian package in DEB_DIR: its control fields, its exact file list with
# owners and modes, the environment file template, the systemd unit (its sandboxing,
# `systemd-analyze verify` and `systemd-analyze security` on the unpacked root) and lintian.
#   check_portal_deb.sh DEB_DIR DEB_VERSION
set -u
dir=$1
deb_version=$2
failed=0
fail() { echo "FAILED: $*"; failed=1; }

deb=$(ls "$dir"/quorvel-portal_*.deb 2>/dev/null)
[ -f "$deb" ] || { echo "FAILED: no single quorvel-portal .deb in $dir"; exit 1; }
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "quorvel-portal_${deb_version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-portal-deb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# ---- control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvel-portal ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$deb_version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" = web ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
field Description | head -n 1 | grep -q 'portal' || fail "Description: $(field Description)"
# Dependencies come from the binary (dpkg-shlibdeps), with versions, not from a hand-made list;
# nothing of the desktop application's.
depends=$(field Depends)
echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' > "$tmp/depends"
for lib in libc6 libstdc++6 libpq5 libssl3 libsodium23 libcurl4; do
  grep -qxF "$lib" "$tmp/depends" || fail "Depends lacks $lib: $depends"
done
for lib in libqt6core6 libsqlite3-0 libxcb1; do
  grep -qxF "$lib" "$tmp/depends" && fail "Depends names the application's $lib: $depends"
done
echo "$depends" | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "libc6 has no version: $depends"

# ---- the file list: exactly these files, root-owned, with Debian's modes ----
dpkg-deb -c "$deb" > "$tmp/list"
awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $1, $2, $6 }' "$tmp/list" | sort > "$tmp/files"
sort > "$tmp/expected" <<'LIST'
-rwxr-xr-x root/root usr/bin/quorvel-portal
-rw-r--r-- root/root usr/lib/systemd/system/quorvel-portal.service
-rw-r--r-- root/root usr/share/doc/quorvel-portal/changelog.Debian.gz
-rw-r--r-- root/root usr/share/doc/quorvel-portal/copyright
-rw-r--r-- root/root usr/share/doc/quorvel-portal/nginx.conf.example
-rw-r--r-- root/root usr/share/doc/quorvel-portal/portal.env.example
-rw-r--r-- root/root usr/share/man/man8/quorvel-portal.8.gz
LIST
diff -u "$tmp/expected" "$tmp/files" > "$tmp/diff" || { fail "file list"; cat "$tmp/diff"; }
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print }' "$tmp/list" > "$tmp/odd-dirs"
[ ! -s "$tmp/odd-dirs" ] || { fail "folders not 0755"; cat "$tmp/odd-dirs"; }
# Secrets are the administrator's: the package ships no /etc file that could hold them.
grep -q ' \./etc/' "$tmp/list" && fail "the package installs into /etc"

# ---- the unpacked files ----
root=$tmp/root
dpkg-deb -x "$deb" "$root"
file -b "$root/usr/bin/quorvel-portal" | grep -q 'not stripped' && fail "the program is not stripped"
zcat "$root/usr/share/doc/quorvel-portal/changelog.Debian.gz" | head -n 1 \
  | grep -q "^quorvel-portal ($deb_version)" || fail "the changelog's first entry is not $deb_version"

# The template names every variable the portal reads, as NAME= at the start of a line
# (commented out when optional), and sets only the required ones and the listen address.
template=$root/usr/share/doc/quorvel-portal/portal.env.example
for name in PORTAL_DATABASE_URL SUPABASE_URL SUPABASE_SECRET_KEY SUPABASE_JWT_SECRET \
            PORTAL_LISTEN PORTAL_AI_URL PORTAL_AI_KEY PORTAL_AI_MODEL; do
  grep -Eq "^#?$name=" "$template" || fail "the template does not name $name"
done
grep -E '^[A-Z_]+=' "$template" | sed 's/=.*//' | sort > "$tmp/set"
printf '%s\n' PORTAL_DATABASE_URL PORTAL_LISTEN SUPABASE_SECRET_KEY SUPABASE_URL > "$tmp/set-expected"
diff -u "$tmp/set-expected" "$tmp/set" || fail "the template sets other variables than the required ones"
grep -qx 'PORTAL_LISTEN=127.0.0.1:8787' "$template" || fail "the template's listen address"

# ---- the systemd unit ----
unit=$root/usr/lib/systemd/system/quorvel-portal.service
# The sandbox, line by line: each of these exactly as written.
while read -r line; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done <<'SETTINGS'
ExecStart=/usr/bin/quorvel-portal
EnvironmentFile=/etc/quorvel-portal/portal.env
DynamicUser=yes
UMask=0077
NoNewPrivileges=yes
CapabilityBoundingSet=
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallFilter=@system-service
WantedBy=multi-user.target
SETTINGS
# systemd-analyze reads the unpacked root (its exposure threshold is in tenths); the targets the unit names come from this system.
cp -n /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
echo "---- systemd-analyze verify"
# It exits 0 on keys it ignores, so any message at all is a failure.
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
  /usr/lib/systemd/system/quorvel-portal.service > "$tmp/verify" 2>&1
verify_status=$?
cat "$tmp/verify"
[ "$verify_status" -eq 0 ] || fail "systemd-analyze verify exited $verify_status"
[ ! -s "$tmp/verify" ] || fail "systemd-analyze verify reported problems"
echo "---- systemd-analyze security"
systemd-analyze security --offline=yes --root="$root" --threshold=20 quorvel-portal.service \
  > "$tmp/security" 2>&1 || { fail "the unit's exposure is above 2.0"; cat "$tmp/security"; }
tail -n 1 "$tmp/security"

echo "---- lintian"
# Errors fail the package; warnings and notes are shown for a human to judge.
lintian --fail-on error --display-info "$deb" > "$tmp/lintian" 2>&1
lintian_status=$?
cat "$tmp/lintian"
[ "$lintian_status" -eq 0 ] || fail "lintian exited $lintian_status"
! grep -q '^E: ' "$tmp/lintian" || fail "lintian reports errors"
! grep -q 'hardening-no-' "$tmp/lintian" || fail "the program lacks hardening"

[ "$failed" -eq 0 ] && echo "portal package: all checks passed"
exit "$failed"
