#!/usr/bin/env bash
# Measures quorvel-app on a virtual desktop (Xvfb + openbox + trayer) against a seeded
# quorvel-devserver: seconds from launch until the tray icon is embedded in the tray, and the
# memory of the whole process tree (the web engine's helper processes included) once idle
# with the popover created. The launch-to-tray time is taken twice: by polling in this script
# and, when hyperfine is installed, by hyperfine over a command that ends once the icon is in.
#   bench/app_startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ ! -d "$work/ds" ] || "$root/scripts/dev-database" stop "$work/ds"
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
sleep 0.5
trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 & pids+=($!)
mkdir -p "$work/ds"
database=$("$root/scripts/dev-database" start "$work/ds" 2>"$work/db.log")
"$build/devserver/quorvel-devserver" --listen 127.0.0.1:0 --data "$work/ds" \
  --database "$database" --seed demo >"$work/ds.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$work/ds.log" 2>/dev/null && break; sleep 0.05; done
url=$(head -1 "$work/ds.log" | sed 's/^listening on //')

mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
export XDG_DATA_HOME="$work/home/.local/share" SUPABASE_URL="$url" PORTAL_URL="$url"
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"

tree_of() {
  local all=$1 frontier=$1 next p
  while [ -n "$frontier" ]; do
    next=""; for p in $frontier; do next="$next $(pgrep -P "$p" || true)"; done
    frontier=$(echo $next); all="$all $frontier"
  done
  echo $all
}

for run in $(seq "$runs"); do
  start=$(date +%s.%N)
  "$build/tracker-app/quorvel-app" >"$work/app.log" 2>&1 &
  app=$!
  until xwininfo -root -tree 2>/dev/null | grep -qE '"quorvel-app".* 22x22'; do sleep 0.01; done
  end=$(date +%s.%N)
  line="run $run: tray icon after $(echo "$end - $start" | bc) s"
  if [ "$run" -eq "$runs" ]; then
    sleep 8
    rss=0; pss=0; n=0
    for p in $(tree_of "$app"); do
      r=$(awk '/^VmRSS/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
      q=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
      rss=$((rss + ${r:-0})); pss=$((pss + ${q:-0})); n=$((n + 1))
    done
    line="$line; idle process tree: $n processes, RSS $rss kB, PSS $pss kB"
  fi
  echo "$line"
  kill -TERM "$app"; wait "$app" || true
done

# hyperfine: one command launches the application and returns as soon as its icon is in the
# tray; the application is then stopped, and the next run waits until it has gone (a second
# instance would only hand over to the first).
if command -v hyperfine >/dev/null; then
  cat >"$work/launch_to_tray.sh" <<EOF
#!/usr/bin/env bash
"$build/tracker-app/quorvel-app" >"$work/app-hf.log" 2>&1 &
echo \$! >"$work/app-hf.pid"
until xwininfo -root -tree 2>/dev/null | grep -qE '"quorvel-app".* 22x22'; do sleep 0.01; done
EOF
  chmod +x "$work/launch_to_tray.sh"
  # Stops this script's own instance and waits until that process has gone; other
  # quorvel-app processes on the machine are none of its business.
  stop_app="if [ -s '$work/app-hf.pid' ]; then p=\$(cat '$work/app-hf.pid');"
  stop_app+=" kill -TERM \$p 2>/dev/null; while kill -0 \$p 2>/dev/null; do sleep 0.05; done; fi"
  hyperfine --warmup 1 --runs "$runs" --prepare "$stop_app" --cleanup "$stop_app" \
    --command-name "launch to tray icon" "$work/launch_to_tray.sh"
fi
