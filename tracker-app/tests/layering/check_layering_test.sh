#!/usr/bin/env bash
# scripts/check-layering against small trees: each case adds one include line to one file of
# an otherwise clean tree and says whether the check must pass or fail.
#   check_layering_test.sh CHECK_SCRIPT
set -uo pipefail
check=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# file | include line | expected (pass or fail)
cases=(
  'state/state.hpp|#include "local/settings.hpp"|pass'
  'tracking/tick_loop.cpp|#include "local/settings.hpp"|pass'
  'sync/sync_loop.cpp|#include "backend/contracts.hpp"|pass'
  'updater/wiring/updater_wiring.cpp|#include "shell/shell.hpp"|pass'
  'toast/screenshot_toast.cpp|#include "native/screen_privacy.hpp"|pass'
  'lib.cpp|#include "lib.hpp"|pass'
  'native/x11/x11_grab.cpp|#include "tracker_core/model.hpp"|pass'
  'state/state.hpp|#include "tracking/tick_loop.hpp"|fail'
  'backend/contracts.cpp|#include "sync/sync_loop.hpp"|fail'
  'tracking/commands.cpp|#include "shell/shell.hpp"|fail'
  'local/settings.cpp|#include "account/config.hpp"|fail'
  'native/x11/x11_grab.cpp|#include "local/file_util.hpp"|fail'
  'shell/bridge.cpp|#include "toast/screenshot_toast.hpp"|fail'
  'updater/install.cpp|#include "updater/wiring/updater_wiring.hpp"|fail'
  'sync/sync_loop.cpp|#include "commands.hpp"|fail'
  'extra/a.cpp|#include "local/settings.hpp"|fail'
  'state/state.cpp|#include "gadgets/thing.hpp"|fail'
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  tree="$scratch/tree"
  rm -rf "$tree"
  for f in state/state.hpp tracking/tick_loop.cpp sync/sync_loop.cpp backend/contracts.cpp \
           updater/wiring/updater_wiring.cpp updater/install.cpp toast/screenshot_toast.cpp \
           lib.cpp native/x11/x11_grab.cpp tracking/commands.cpp local/settings.cpp \
           shell/bridge.cpp state/state.cpp extra/a.cpp; do
    [ "$f" = extra/a.cpp ] && [ "$file" != extra/a.cpp ] && continue
    mkdir -p "$tree/$(dirname "$f")"
    printf '#include <string>\n' >"$tree/$f"
  done
  printf '%s\n' "$line" >>"$tree/$file"
  if output=$(bash "$check" "$tree" 2>&1); then actual=pass; else actual=fail; fi
  if [ "$actual" != "$expected" ]; then
    echo "FAILED: $line in $file: expected $expected, got $actual"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  elif [ "$actual" = fail ] && ! grep -q "^$file:" <<<"$output"; then
    echo "FAILED: $line in $file: the report does not name $file"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
done
echo "${#cases[@]} cases, $failures failed"
[ "$failures" -eq 0 ]
