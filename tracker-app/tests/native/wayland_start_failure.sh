#!/bin/sh
# A Wayland test whose sway cannot start must fail and say why, never pass as skipped:
# the compositor is replaced by a program that ends at once.
#   wayland_start_failure.sh NATIVE_WAYLAND_TEST
set -u
test_binary=$1
out=$(mktemp "${TMPDIR:-/tmp}/quorvel-wayland-start-XXXXXX")
trap 'rm -f "$out"' EXIT
failed=0

fail() {
  echo "FAILED: $1"
  echo "--- output"; cat "$out"
  failed=1
}

CI=true QUORVEL_TEST_SWAY=false "$test_binary" \
  --gtest_filter='NativeWaylandTest.CapturesWhatIsOnScreenThroughScreencopy' >"$out" 2>&1
code=$?
[ "$code" -ne 0 ] || fail "the test binary exited 0"
grep -q '\[  SKIPPED \]' "$out" && fail "the test was reported as skipped"
grep -q '\[  FAILED  \] NativeWaylandTest.CapturesWhatIsOnScreenThroughScreencopy' "$out" ||
  fail "the test was not reported as failed"
grep -q 'sway did not start: it exited with status 1 before it listened' "$out" ||
  fail "the reason was not printed"
exit $failed
