#!/usr/bin/env bash
# The diagnostics window of a source build with the real page and the real native host, on a
# display of its own: the window opens with the page, F8 in it closes it, and F8 in the main
# window opens it again. The native host may reach only a closed loopback port as its service.
# A source build finds its native host under the checkout's .local/, so one already there is put
# back afterwards.
# Usage: dbus-run-session -- bash diagnostics_window_test.sh path/to/quenlark_desktop_validationtest \
#          path/to/QuenlarkNativeHost <source root>
set -euo pipefail
desktop=$1
native_host=$2
root=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/x_session.sh
source "$here/lib/x_session.sh"
# shellcheck source=lib/source_host.sh
source "$here/lib/source_host.sh"

tmp=$(mktemp -d)
cleanup() {
  local rc=$?
  if [ -n "${SHELL_PID:-}" ]; then
    { kill -9 "$SHELL_PID"; wait "$SHELL_PID"; } 2>/dev/null || true
  fi
  restore_source_host "$root" "$tmp"
  stop_x_session
  if [ "$rc" -eq 0 ]; then
    rm -rf "$tmp"
  else
    echo "left for inspection: $tmp (shell.log, shot.png)" >&2
  fi
}
trap cleanup EXIT
trap 'exit 1' TERM INT

use_own_user_dirs "$tmp"
mkdir -p "$tmp/data"
export XDG_DATA_HOME="$tmp/data"
use_source_host "$root" "$tmp" "$native_host"
# Port 9 of loopback: nothing answers there, and no request leaves the machine.
export QUENLARK_SERVICE_ORIGIN=http://127.0.0.1:9

start_x_session "$tmp"

main_ids() { xdotool search --onlyvisible --name '^QUENLARK$' 2>/dev/null || true; }
devtools_ids() { xdotool search --onlyvisible --name 'DevTools' 2>/dev/null || true; }
devtools_shown() { [ -n "$(devtools_ids)" ]; }
devtools_gone() { [ -z "$(devtools_ids)" ]; }
main_shown() { [ -n "$(main_ids)" ]; }

# Presses F8 in a window once it has the keyboard focus.
press_f8() {
  local id=$1
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || xdotool windowfocus --sync "$id"
  xdotool key --window "$id" --clearmodifiers F8
}

test_window_opens_with_the_page() {
  wait_for "the main window" 60 main_shown || fail "no main window"
  wait_for "the diagnostics window" 60 devtools_shown || fail "the diagnostics window did not open with the page"
}

test_f8_closes_the_viewer() {
  local id
  id=$(devtools_ids | head -n1)
  # The viewer binds F8 once its page runs; press again until it has.
  for _ in $(seq 1 50); do
    press_f8 "$id" || true
    if wait_for "the diagnostics window to close" 1 devtools_gone 2>/dev/null; then return 0; fi
  done
  fail "F8 in the diagnostics window did not close it"
}

test_f8_in_the_main_window_opens_it_again() {
  local id
  id=$(main_ids | head -n1)
  # The main window takes the keyboard only once the window manager has given it back.
  local shown=
  for _ in $(seq 1 30); do
    press_f8 "$id" || true
    if wait_for "the diagnostics window again" 1 devtools_shown 2>/dev/null; then shown=1; break; fi
  done
  [ -n "$shown" ] || {
    import -window root "$tmp/shot.png" 2>/dev/null || true
    fail "F8 in the main window did not open the diagnostics window"
  }
  [ "$(devtools_ids | wc -l)" -eq 1 ] || fail "more than one diagnostics window: $(devtools_ids | tr '\n' ' ')"
}

"$desktop" >"$tmp/shell.log" 2>&1 &
SHELL_PID=$!

test_window_opens_with_the_page
test_f8_closes_the_viewer
test_f8_in_the_main_window_opens_it_again

if grep -Eq 'AddressSanitizer|runtime error:' "$tmp/shell.log"; then
  fail "the sanitizers reported: $(grep -E -m3 'AddressSanitizer|runtime error:' "$tmp/shell.log")"
fi
echo "diagnostics_window: ok"
