#!/usr/bin/env bash
# Runs the browser tests of the views: installs the pinned npm packages when they are missing
# or the lock file changed, then node's test runner over tests/ with Debian's Chromium.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
export UI_ARTIFACTS="${UI_ARTIFACTS:-/tmp/quorvel-ui-artifacts}"
if [[ ! -x "$CHROMIUM" ]]; then
  echo "run.sh: Chromium not found at $CHROMIUM" >&2
  exit 1
fi

tools/ensure-node-modules.sh

mkdir -p "$UI_ARTIFACTS"
echo "run.sh: screenshots go to $UI_ARTIFACTS"
exec node --test tests/
