#!/usr/bin/env bash
# Browser tests of the page against the real application in browser mode and the reference
# cloud service, driven through headless Chromium.
#   bash tests/e2e/run.sh <dosarin binary> <dosarin-cloud binary>
# Optional: DOSARIN_E2E_SCREENSHOTS=<dir> saves screenshots there; DOSARIN_E2E_MEASURE=1
# also times the dashboard with 10,000 patients.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [ "$#" -ne 2 ]; then
  echo "usage: $0 <dosarin binary> <dosarin-cloud binary>" >&2
  exit 2
fi
if [ ! -d "$root/frontend/node_modules/playwright-core" ]; then
  echo "frontend/node_modules is missing: run scripts/setup first" >&2
  exit 2
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "/usr/bin/chromium is missing: run scripts/setup first" >&2
  exit 2
fi

exec node "$here/e2e.mjs" "$1" "$2"
