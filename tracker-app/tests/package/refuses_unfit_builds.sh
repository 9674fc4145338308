#!/bin/bash
# Packaging refuses what must not reach users: a build folder configured with the tests'
# speed-ups, and a package or release that names no backend or a loopback one.
#   refuses_unfit_builds.sh SOURCE_DIR HOOKS_BUILD_DIR
set -u
root=$1
build=$2
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_refusal RC PATTERN COMMAND...: the command exits with RC and says PATTERN.
expect_refusal() {
  local want_rc=$1 pattern=$2
  shift 2
  local output rc
  output=$("$@" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want_rc" ]; then
    fail "$* exited $rc, not $want_rc: $output"
  elif ! printf '%s' "$output" | grep -q -- "$pattern"; then
    fail "$* did not say \"$pattern\": $output"
  fi
}

# A test build (QUORVEL_TEST_HOOKS=ON) packs neither generator.
for generator in DEB TGZ; do
  expect_refusal 1 "QUORVEL_TEST_HOOKS=ON" \
    sh -c "cd '$build' && cpack -G $generator --config CPackConfig.cmake -B '$work/cpack-$generator'"
  ls "$work/cpack-$generator"/*.deb "$work/cpack-$generator"/*.tar.gz >/dev/null 2>&1 &&
    fail "cpack -G $generator left a package behind"
done

# The scripts refuse before building anything.
expect_refusal 2 "name the backend" "$root/scripts/package" "$work/out"
expect_refusal 2 "loopback" "$root/scripts/package" --supabase-url http://127.0.0.1:54321 \
  --publishable-key sb_publishable_x --portal-url https://portal.example.com "$work/out"
expect_refusal 2 "not an http(s) URL" "$root/scripts/package" --supabase-url ftp://example.com \
  --publishable-key sb_publishable_x --portal-url https://portal.example.com "$work/out"
printf 'SUPABASE_URL=https://x.example.com\nPORTAL_URL\n' >"$work/bad.env"
expect_refusal 2 "not NAME=VALUE" "$root/scripts/package" --backend-file "$work/bad.env"
printf 'SUPABASE_URL=https://x.example.com\nSUPABASE_PUBLISHABLE_KEY=k\nPORTAL_URL=http://[::1]:8787\n' \
  >"$work/loop.env"
expect_refusal 2 "the portal URL http://\[::1\]:8787" "$root/scripts/package" --backend-file "$work/loop.env"
touch "$work/release.key"
expect_refusal 2 "name the backend" "$root/scripts/release" --key "$work/release.key" --out "$work/rel"
expect_refusal 2 "loopback" "$root/scripts/release" --key "$work/release.key" --out "$work/rel" \
  --supabase-url http://localhost:54321 --publishable-key k --portal-url https://p.example.com
[ -e "$work/out" ] || [ -e "$work/rel" ] && fail "a refused run created its output folder"

# The loopback rule and the values handed to CMake.
BACKEND_PROGRAM=test
# shellcheck source=../../../scripts/lib/backend-options.sh
. "$root/scripts/lib/backend-options.sh"
while read -r url want; do
  if backend_is_loopback "$url"; then got=yes; else got=no; fi
  [ "$got" = "$want" ] || fail "loopback($url) is $got, not $want"
done <<'TABLE'
http://127.0.0.1:54321 yes
http://127.3.4.5/x yes
http://LOCALHOST:80/ yes
http://api.localhost yes
http://[::1]:8787/ yes
https://user@127.0.0.1/ yes
http://0.0.0.0:54321 yes
https://proj.supabase.example.com no
https://127.example.com no
https://user@example.com:443/127.0.0.1 no
http://[2001:db8::1]:80 no
TABLE
backend_file=$work/good.env
printf '# the hosted project\nSUPABASE_URL=https://x.example.com/\nSUPABASE_PUBLISHABLE_KEY=sb_publishable_abc\r\nPORTAL_URL=https://portal.example.com\n' \
  >"$backend_file"
backend_portal_url=https://other.example.com
backend_check
want="-DQUORVEL_DEFAULT_SUPABASE_URL=https://x.example.com -DQUORVEL_DEFAULT_PORTAL_URL=https://other.example.com -DQUORVEL_DEFAULT_PUBLISHABLE_KEY=sb_publishable_abc"
[ "${BACKEND_CMAKE_ARGS[*]}" = "$want" ] || fail "CMake arguments: ${BACKEND_CMAKE_ARGS[*]}"

[ "$failures" -eq 0 ] && echo "all refusals hold"
exit $((failures > 0))
