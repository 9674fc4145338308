#!/bin/sh
# `scripts/run --headless --screenshot-only` on an existing build: it must exit 0, print where
# it saved the screenshot, leave a 1280x800 PNG with the popover's card in it below the tray,
# sign in through the browser and leave a second one beside it with the taller card of the
# tracker, and stop the backend it started.
#
#   headless_run_test.sh SOURCE_DIR BUILD_DIR
set -eu
source_dir=$1
build_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "headless_run_test: $*" >&2
    echo "---- output" >&2
    cat "$scratch/out" >&2
    exit 1
}

shot="$scratch/shot.png"
tracker="$scratch/tracker.png"
status=0
BUILD_DIR=$build_dir DEVSERVER_DATA="$scratch/data" XDG_CACHE_HOME="$scratch/cache" \
    "$source_dir/scripts/run" --headless --screenshot-only --no-build --screenshot "$shot" \
    >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
grep -qF "screenshot of the desktop with the popover open: $shot" "$scratch/out" ||
    fail "the screenshot's path was not printed"
grep -qF "signed in as the demo user through the devserver's authorize page" "$scratch/out" ||
    fail "the sign-in did not complete"
grep -qF "screenshot of the tracker after signing in: $tracker" "$scratch/out" ||
    fail "the tracker screenshot's path was not printed"
[ -s "$scratch/data/devserver.sqlite3" ] || fail "the backend kept no data in DEVSERVER_DATA"

# pixel FILE X Y: the colour there as "R G B".
pixel() {
    pngtopnm "$1" | pamcut -left "$2" -top "$3" -width 1 -height 1 | pamtopnm -plain |
        tail -n1 | tr -s ' ' | sed 's/ $//'
}
paper="250 250 248"
for png in "$shot" "$tracker"; do
    pngtopnm "$png" | pnmfile | grep -q 'PPM raw, 1280 by 800' || fail "$png: not a 1280x800 PNG"
    # The card's paper colour just inside its top-left corner, the bare black root elsewhere.
    [ "$(pixel "$png" 966 56)" = "$paper" ] ||
        fail "$png: no popover card at (966,56): $(pixel "$png" 966 56)"
    [ "$(pixel "$png" 100 400)" = "0 0 0" ] || fail "$png: the desktop is not bare at (100,400)"
done
# The signed-out card ends above y=540; the tracker's, with its contracts, totals and capture
# line, reaches below it.
[ "$(pixel "$shot" 970 540)" = "0 0 0" ] || fail "the signed-out card reaches (970,540)"
[ "$(pixel "$tracker" 970 540)" = "$paper" ] ||
    fail "the tracker card does not reach (970,540): $(pixel "$tracker" 970 540)"

backend=$(sed -n 's/^run: local backend on \(http[^ ]*\) .*/\1/p' "$scratch/out")
[ -n "$backend" ] || fail "the backend's address was not printed"
if curl -s -o /dev/null --max-time 2 "$backend/portal/authorize?state=x"; then
    fail "the backend still answers after the run ended"
fi
echo "headless_run_test: ok"
