#!/usr/bin/env bash
# Runs the program of the portal's Debian package from a root unpacked with dpkg-deb -x, in an
# environment made only of the shipped template's lines (as systemd's EnvironmentFile= reads
# them), on a free port: it must start without its database or auth service (both are reached
# lazily), answer /healthz, and stop cleanly on SIGTERM. Without a required variable it must
# refuse to start, naming it.
#   run_portal_deb.sh DEB_DIR
set -u
dir=$1
failed=0
fail() { echo "FAILED: $*"; failed=1; }

deb=$(ls "$dir"/quorvel-portal_*.deb 2>/dev/null)
[ -f "$deb" ] || { echo "FAILED: no single quorvel-portal .deb in $dir"; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-portal-run-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$tmp/root"
program=$tmp/root/usr/bin/quorvel-portal
template=$tmp/root/usr/share/doc/quorvel-portal/portal.env.example

# NAME=value lines; comments and blank lines are skipped, as systemd does.
mapfile -t settings < <(grep -E '^[A-Z_]+=' "$template")
[ "${#settings[@]}" -gt 0 ] || { echo "FAILED: the template sets nothing"; exit 1; }

# Each required variable left out in turn: exit status 2 and a message naming it.
for name in PORTAL_DATABASE_URL SUPABASE_URL SUPABASE_SECRET_KEY; do
  kept=()
  for line in "${settings[@]}"; do
    [ "${line%%=*}" = "$name" ] || kept+=("$line")
  done
  env -i "${kept[@]}" "$program" > "$tmp/out" 2> "$tmp/err"
  status=$?
  [ "$status" -eq 2 ] || fail "without $name it exited $status"
  grep -qx "quorvel-portal: $name is not set" "$tmp/err" || { fail "without $name it said:"; cat "$tmp/err"; }
done

# The template as shipped, on a free port.
env -i "${settings[@]}" PORTAL_LISTEN=127.0.0.1:0 "$program" > "$tmp/out" 2> "$tmp/err" &
pid=$!
url=
for _ in $(seq 1 100); do
  url=$(sed -n '1s|^listening on \(http://127\.0\.0\.1:[0-9]*\)$|\1|p' "$tmp/out" 2>/dev/null)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "FAILED: no \"listening on\" line; standard output and error:"
  cat "$tmp/out" "$tmp/err"
  exit 1
fi
echo "started: $url"

status=$(curl -s -o "$tmp/health" -w '%{http_code}' "$url/healthz")
[ "$status" = 200 ] || fail "/healthz answered $status"
grep -qx '{"status":"ok"}' "$tmp/health" || { fail "/healthz body:"; cat "$tmp/health"; }
status=$(curl -s -o "$tmp/session" -w '%{http_code}' -X POST "$url/api/tracker/session")
[ "$status" = 401 ] || fail "a check-in without a token answered $status"

kill -TERM "$pid"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "after SIGTERM it exited $status"
grep -q 'GET /healthz 200' "$tmp/err" || { fail "no log line for /healthz:"; cat "$tmp/err"; }

[ "$failed" -eq 0 ] && echo "portal package: the unpacked program runs"
exit "$failed"
