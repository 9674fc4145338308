#!/bin/sh
# `scripts/run` must not start the application when its backend cannot start: with the
# backend's port taken it stops with the devserver's failure, and the application (a stand-in
# that leaves a mark) never runs. With the port free the same build starts both.
#
#   run_without_backend_test.sh SOURCE_DIR BUILD_DIR
set -eu
source_dir=$1
build_dir=$2
scratch=$(mktemp -d)
holder=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "run_without_backend_test: $*" >&2
  cat "$scratch/err" >&2 2>/dev/null || true
  exit 1
}

# A build folder with the real devserver and an application that only leaves a mark.
mkdir -p "$scratch/build/devserver" "$scratch/build/tracker-app"
ln -s "$build_dir/devserver/quorvel-devserver" "$scratch/build/devserver/quorvel-devserver"
printf '#!/bin/sh\ntouch "%s/app-started"\n' "$scratch" >"$scratch/build/tracker-app/quorvel-app"
chmod +x "$scratch/build/tracker-app/quorvel-app"

port_free() {
  python3 -c 'import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try: s.bind(("127.0.0.1", 54321))
except OSError: sys.exit(1)'
}

run() {
  BUILD_DIR="$scratch/build" DEVSERVER_DATA="$scratch/data" \
    timeout 60 "$source_dir/scripts/run" --no-build >"$scratch/out" 2>"$scratch/err"
}

if port_free; then
  run || fail "with the port free, scripts/run failed ($?)"
  [ -e "$scratch/app-started" ] || fail "with the port free, the application did not start"
  rm -f "$scratch/app-started"
fi

# Take the port (or find it taken already) and try again.
python3 -c 'import socket,time
s=socket.socket(); s.bind(("127.0.0.1", 54321)); s.listen(1); time.sleep(120)' 2>/dev/null &
holder=$!
sleep 0.5
status=0
run || status=$?
[ "$status" -eq 1 ] || fail "with the port taken, scripts/run exited $status, not 1"
grep -q "the local backend did not start" "$scratch/err" || fail "no word of the backend's failure"
[ ! -e "$scratch/app-started" ] || fail "the application was started without its backend"
echo "run_without_backend_test: passed"
