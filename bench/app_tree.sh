#!/usr/bin/env bash
# The application's whole process tree (the web engine's helper processes included) on a
# virtual desktop (Xvfb + openbox + trayer, a private keyring) against a seeded
# quorvel-devserver, signed in as the demo user through the browser flow:
#   1. memory: distinct resident pages of all its processes (bench/tree_memory.py; as root),
#      after the popover was opened once, signed in, and closed again, and below it each
#      process's RSS, PSS and private/shared pages;
#   2. CPU while tracking with the popover closed: the tree's user + system time over
#      SECONDS (default 600), as a share of one core, and the backend requests the
#      application made in that time (from the devserver's request log).
#   3. with QUORVEL_TREE_HIDES=N, before the CPU window: N openings and closings of the
#      popover while tracking, each followed by a look at whether the web engine's compositor
#      thread goes on waking up behind the closed popover: more than 100 wakeups in 2 s (its
#      60 Hz tick gives some 130; a screenshot toast on screen then, about 50).
#   bench/app_tree.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-600}

if [ "${QUORVEL_TREE_INSIDE:-}" != 1 ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  QUORVEL_TREE_INSIDE=1 QUORVEL_TREE_WORK=$work \
    sh "$root/tracker-app/tests/support/with_keyring.sh" "$0" "$build" "$seconds"
  exit
fi

work=$QUORVEL_TREE_WORK
app="$build/tracker-app/quorvel-app"
tool="$build/tracker-app/tests/quorvel-popover-tool"
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  [ ! -d "$work/ds" ] || "$root/scripts/dev-database" stop "$work/ds"
}
trap cleanup EXIT
wait_for() {  # wait_for WHAT TRIES COMMAND...
  local what=$1 tries=$2
  shift 2
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "app_tree: gave up waiting for $what" >&2
  exit 1
}

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
wait_for "Xvfb" 100 test -s "$work/display"
export DISPLAY=":$(head -1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
wait_for "openbox" 100 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
trayer --edge top --align right --widthtype request --height 24 \
  --SetDockType true --SetPartialStrut true >/dev/null 2>&1 &
pids+=($!)

mkdir -p "$work/ds"
database=$("$root/scripts/dev-database" start "$work/ds" 2>"$work/db.log")
"$build/devserver/quorvel-devserver" --listen 127.0.0.1:0 --data "$work/ds" \
  --database "$database" --seed demo >"$work/ds.out" 2>"$work/ds.log" &
pids+=($!)
wait_for "the devserver" 100 grep -q '^listening on ' "$work/ds.out"
backend=$(sed -n 's/^listening on //p' "$work/ds.out" | head -1)

# The desktop's browser: completes the devserver's authorize page as the demo user and
# hands the callback to the running application, as a user's browser would.
cat >"$work/browser.sh" <<EOF
#!/bin/sh
url=\$1
state=\${url#*state=}
location=\$(curl -s --max-time 10 -o /dev/null -D - --data "state=\$state" \
  "$backend/portal/authorize" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p' | head -1)
env -u QTWEBENGINE_REMOTE_DEBUGGING "$app" "\$location" >/dev/null 2>&1
exit 0
EOF
chmod 700 "$work/browser.sh"
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '[Desktop Entry]\nType=Application\nName=bench browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$work/browser.sh" >"$XDG_DATA_HOME/applications/bench-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=bench-browser.desktop\nx-scheme-handler/https=bench-browser.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"

port=$("$tool" free-port)
env SUPABASE_URL="$backend" PORTAL_URL="$backend" QT_QPA_PLATFORM=xcb \
  BROWSER="$work/browser.sh" QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$port" \
  "$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")

panel() { xdotool search --classname '^panel$' 2>/dev/null | head -1; }
icon_in() { local id; id=$(panel) && [ -n "$id" ] && xwininfo -tree -id "$id" | grep -q '"quorvel-app"'; }
popover_shown() {
  local id
  for id in $(xdotool search --onlyvisible --classname '^quorvel-app$' 2>/dev/null); do
    # The popover's width follows its page; the tray icon's window is the small one.
    xdotool getwindowgeometry --shell "$id" | awk -F= '$1 == "WIDTH" && $2 >= 200 {ok = 1} END {exit !ok}' && return 0
  done
  return 1
}
popover_hidden() { ! popover_shown; }
click_icon() {
  local x y w h
  read -r x y w h < <(xdotool getwindowgeometry --shell "$(panel)" |
    awk -F= '{v[$1]=$2} END {print v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]}')
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}
wait_for "the tray icon" 300 icon_in
sleep 1
for _ in 1 2 3; do click_icon; sleep 1; popover_shown && break; done
popover_shown || { echo "app_tree: the popover did not open" >&2; exit 1; }

"$tool" --port "$port" wait-ready 30
"$tool" --port "$port" click signin-btn
"$tool" --port "$port" wait-visible signed-in 45
"$tool" --port "$port" wait-until \
  "document.getElementById('contract-select').options.length > 1" 20
sleep 2
click_icon  # closes the popover
wait_for "the popover to close" 50 popover_hidden
sleep 10
echo "memory, signed in, popover opened once and closed: $(python3 "$root/bench/tree_memory.py" memory "$app_pid")"
python3 "$root/bench/tree_memory.py" processes "$app_pid" | sed 's/^/  /'

# Tracking, then the popover closed for the measured time.
for _ in 1 2 3; do click_icon; sleep 1; popover_shown && break; done
"$tool" --port "$port" wait-until "(() => {
  const select = document.getElementById('contract-select');
  select.value = [...select.options].map(o => o.value).find(v => v) || '';
  select.dispatchEvent(new Event('change'));
  const memo = document.getElementById('memo-input');
  memo.value = 'benchmark'; memo.dispatchEvent(new Event('input'));
  return true; })()" 5
"$tool" --port "$port" click start-stop-btn
"$tool" --port "$port" wait-until "!document.getElementById('attestation').hidden ||
  !document.getElementById('tracking-banner').hidden" 20
if "$tool" --port "$port" wait-visible attestation 1 2>/dev/null; then
  "$tool" --port "$port" click attestation-check
  "$tool" --port "$port" click attestation-continue
fi
"$tool" --port "$port" wait-visible tracking-banner 20
click_icon
wait_for "the popover to close" 50 popover_hidden
sleep 5

viz_wakeups() { python3 "$root/bench/tree_memory.py" wakeups "$app_pid" VizCompositor; }
hides=${QUORVEL_TREE_HIDES:-0}
if [ "$hides" -gt 0 ]; then
  ticking=0
  for i in $(seq "$hides"); do
    for _ in 1 2 3; do click_icon; sleep 0.5; popover_shown && break; done
    sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", 0.8 + (r % 140) / 100 }')"
    click_icon
    wait_for "the popover to close" 50 popover_hidden
    sleep 1
    before=$(viz_wakeups)
    sleep 2
    if [ $(($(viz_wakeups) - before)) -gt 100 ]; then ticking=$((ticking + 1)); fi
  done
  echo "closings after which the compositor went on ticking: $ticking of $hides"
  sleep 5
fi

ticks=$(getconf CLK_TCK)
requests_before=$(cat "$work/ds.out" "$work/ds.log" | grep -c ' /rest/v1/\| /portal/api/\| /auth/v1/' || true)
python3 "$root/bench/tree_memory.py" threads "$app_pid" >"$work/threads.before"
if [ -n "${QUORVEL_TREE_PERF:-}" ]; then  # a cpu-clock profile of the tree over the window
  perf record -q -e cpu-clock -F 499 -g -o "$QUORVEL_TREE_PERF" \
    -p "$(python3 -c "import sys; sys.path.insert(0, '$root/bench'); import tree_memory as t; print(','.join(map(str, t.tree($app_pid))))")" \
    -- sleep "$seconds" >/dev/null 2>&1 &
  pids+=($!)
fi
cpu_before=$(python3 "$root/bench/tree_memory.py" cpu "$app_pid")
start=$(date +%s.%N)
sleep "$seconds"
cpu_after=$(python3 "$root/bench/tree_memory.py" cpu "$app_pid")
python3 "$root/bench/tree_memory.py" threads "$app_pid" >"$work/threads.after"
end=$(date +%s.%N)
requests_after=$(cat "$work/ds.out" "$work/ds.log" | grep -c ' /rest/v1/\| /portal/api/\| /auth/v1/' || true)
awk -v c=$((cpu_after - cpu_before)) -v t="$ticks" -v s="$start" -v e="$end" \
  -v r=$((requests_after - requests_before)) 'BEGIN {
  printf "cpu while tracking, popover closed: %.3f %% of one core over %.0f s (%d ticks), %d backend requests\n",
    100 * c / t / (e - s), e - s, c, r }'
echo "threads that used CPU while tracking:"
python3 "$root/bench/tree_memory.py" threads-diff "$work/threads.before" "$work/threads.after" | sed 's/^/  /'
echo "memory while tracking, popover closed: $(python3 "$root/bench/tree_memory.py" memory "$app_pid")"
python3 "$root/bench/tree_memory.py" processes "$app_pid" | sed 's/^/  /'
