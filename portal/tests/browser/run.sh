#!/usr/bin/env bash
# Runs the diary's browser tests: installs the pinned npm packages when they are missing or
# the lock file changed, then node's test runner with Debian's Chromium. Expects PORTAL_URL,
# DIARY_CONTRACT, TOKEN_CONTRACTOR and TOKEN_CLIENT from the driver.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"

export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
export DIARY_ARTIFACTS="${DIARY_ARTIFACTS:-/tmp/quorvel-diary-artifacts}"
if [[ ! -x "$CHROMIUM" ]]; then
  echo "run.sh: Chromium not found at $CHROMIUM" >&2
  exit 1
fi

stamp=node_modules/.package-lock.sha256
wanted="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
  npm ci --no-audit --no-fund
  echo "$wanted" >"$stamp"
fi

mkdir -p "$DIARY_ARTIFACTS"
echo "run.sh: screenshots go to $DIARY_ARTIFACTS"
exec node --test diary.test.mjs
