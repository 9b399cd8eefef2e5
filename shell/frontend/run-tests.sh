#!/usr/bin/env bash
# Builds the web page and runs its checks, unit tests and end-to-end tests in Debian's Chromium.
set -euo pipefail
cd "$(dirname "$0")"
root=$(cd ../.. && pwd)
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
export QUENLARK_TEST_OUTPUT="${QUENLARK_TEST_OUTPUT:-$root/build/frontend}"

if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# scripts/test-all has the normal build make the page and says so.
if [ "${QUENLARK_PAGE_BUILT:-}" != 1 ]; then
  echo "== web page: build"
  npm run build
fi
echo "== web page: checks"
npm run check
echo "== web page: unit tests"
npx vitest run
echo "== web page: end-to-end tests (screenshots in $QUENLARK_TEST_OUTPUT/screenshots)"
npm run e2e
