#!/usr/bin/env bash
# Renderer validation on a real display: the shell, as a source build with the real page and the
# stand-in native host, runs twice over one validation folder (--validate-renderer, then
# --validate-renderer-restart); its measurement files must report every check as passed.
# A source build keeps these under the checkout's .local/, so a native host already there is
# put back afterwards.
# The script looks at the page at fixed moments after it loaded. A loaded machine or a sanitizer
# build may need longer: RENDERER_VALIDATION_SLOWDOWN (a whole number; 4 with sanitizers, else 1)
# stretches those moments in this test's shell; the checks themselves stay as they are.
# Usage: dbus-run-session -- bash renderer_validation_test.sh path/to/quenlark_desktop_validationtest \
#          path/to/fake_native_host <source root>
set -euo pipefail
desktop=$1
fake_host=$2
root=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/gui_test.sh
source "$here/lib/gui_test.sh"
# shellcheck source=lib/source_host.sh
source "$here/lib/source_host.sh"

slowdown=${RENDERER_VALIDATION_SLOWDOWN:-1}
if [ -z "${RENDERER_VALIDATION_SLOWDOWN:-}" ] && ldd "$desktop" | grep -q libasan; then slowdown=4; fi
export QUENLARK_VALIDATIONTEST_SLOWDOWN=$slowdown

validation=$root/.local/validation
on_cleanup() { restore_source_host "$root" "$tmp"; }
begin_gui_test "and $validation"
use_source_host "$root" "$tmp" "$fake_host"
rm -rf "$validation/measurements" "$validation/workflow-validation"

window_ids() { xdotool search --onlyvisible --name '^QUENLARK' 2>/dev/null || true; }
no_window() { [ -z "$(window_ids)" ]; }
measured() { test -s "$validation/measurements/$1"; }

# One pass: start, wait for its reports, end it.
run_pass() {
  local flag=$1 workflow=$2
  "$desktop" "$flag" >"$tmp/shell$flag.log" 2>&1 &
  SHELL_PID=$!
  wait_for "$workflow" 60 measured "$workflow" || fail "$flag wrote no $workflow"
  wait_for "events.json" 30 measured events.json || fail "$flag wrote no events.json"
  { kill -9 "$SHELL_PID"; wait "$SHELL_PID"; } 2>/dev/null || true
  SHELL_PID=
  wait_for "the shell's windows to go" 30 no_window || fail "the killed shell's windows stayed"
}

# Checks a measurement file against expected values; "number" wants any number.
expect_json() {
  python3 - "$validation/measurements/$1" "$2" <<'PY' || fail "$1 differs: $(cat "$validation/measurements/$1")"
import json, sys
got = json.load(open(sys.argv[1]))
want = json.loads(sys.argv[2])
for key, value in want.items():
    if value == "number":
        ok = isinstance(got.get(key), (int, float)) and not isinstance(got.get(key), bool)
    else:
        ok = got.get(key) == value
    if not ok:
        print(f"{key}: got {got.get(key)!r}, want {value!r}", file=sys.stderr)
        sys.exit(1)
PY
}

run_pass --validate-renderer workflow.json
expect_json renderer.json '{"titlebar": true, "form": true, "runtime": "webkit"}'
expect_json events.json '{"receivedOnce": true, "cancelBeforeReady": true, "cancelAfterReady": true}'
checks='"pageReady": true, "emailRoundtrip": true, "phoneClearsPassword": true,
  "invalidRejected": true, "invalidPreservesRecord": true, "navigationProgressAbsent": true,
  "deferredPagesAbsent": true, "uiReadyMs": "number", "firstRouteMs": "number",
  "origin": "quenlark-app://localhost"'
expect_json workflow.json "{$checks, \"restartRead\": false}"

rm -f "$validation/measurements/events.json"
run_pass --validate-renderer-restart workflow-restart.json
expect_json workflow-restart.json "{$checks, \"restartRead\": true}"
expect_no_sanitizer_reports "$tmp"/shell*.log
echo "renderer_validation: ok"
