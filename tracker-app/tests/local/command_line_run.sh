#!/bin/sh
# The real quorvel-app's command line with no display at all: --version and --help print to
# standard output and exit 0, an unknown option prints the usage to standard error and exits 2;
# none of them starts anything or writes a file.
#   command_line_run.sh QUORVEL_APP VERSION
set -u
app=$1
version=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-cli-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0

# run ARGS...: the exit code in $code, the streams in $tmp/out and $tmp/err.
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_STATE_HOME="$tmp/state" \
    XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" \
    "$app" "$@" >"$tmp/out" 2>"$tmp/err"
  code=$?
}

fail() {
  echo "FAILED: $1"
  echo "--- stdout"; cat "$tmp/out"
  echo "--- stderr"; cat "$tmp/err"
  failed=1
}

run --version
[ "$code" -eq 0 ] || fail "--version exited $code"
[ "$(cat "$tmp/out")" = "quorvel-app $version" ] || fail "--version printed something else"
[ ! -s "$tmp/err" ] || fail "--version wrote to standard error"

for option in --help -h; do
  run "$option"
  [ "$code" -eq 0 ] || fail "$option exited $code"
  head -n 1 "$tmp/out" | grep -qx 'Usage: quorvel-app \[URL\]' || fail "$option printed no usage"
  [ ! -s "$tmp/err" ] || fail "$option wrote to standard error"
done

# misuse COMPLAINT ARGS...: exit 2, the complaint and the usage on standard error, nothing on
# standard output.
misuse() {
  complaint=$1
  shift
  run "$@"
  [ "$code" -eq 2 ] || fail "$* exited $code"
  [ ! -s "$tmp/out" ] || fail "$* wrote to standard output"
  head -n 1 "$tmp/err" | grep -qxF "$complaint" || fail "$*: no complaint \"$complaint\""
  grep -q '^Usage: quorvel-app \[URL\]$' "$tmp/err" || fail "$*: no usage on standard error"
}
misuse "quorvel-app: unknown option '--bogus'" --bogus
misuse "quorvel-app: unexpected argument 'extra'" --version extra
misuse "quorvel-app: not a com.quorvel.app:// link: 'foo'" foo
misuse "quorvel-app: not a com.quorvel.app:// link: 'https://example.com/'" https://example.com/

# Without a display it says so and ends as a failed start, instead of the toolkit's abort.
run
[ "$code" -eq 1 ] || fail "without a display it exited $code, not 1"
grep -qxF "quorvel-app: no graphical session (DISPLAY and WAYLAND_DISPLAY are unset)" "$tmp/err" ||
  fail "without a display it did not name what is missing"

# Nothing was created: no folders, no log file.
for dir in home state config data run; do
  [ ! -e "$tmp/$dir" ] || { echo "FAILED: $dir was created"; failed=1; }
done
[ "$failed" -eq 0 ] && echo "command line: all checks passed"
exit "$failed"
