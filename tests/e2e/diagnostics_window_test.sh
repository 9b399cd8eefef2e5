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
# shellcheck source=lib/gui_test.sh
source "$here/lib/gui_test.sh"
# shellcheck source=lib/source_host.sh
source "$here/lib/source_host.sh"
# shellcheck source=lib/diagnostics_window.sh
source "$here/lib/diagnostics_window.sh"

on_cleanup() { restore_source_host "$root" "$tmp"; }
begin_gui_test "shell.log, shot-*.png"
use_source_host "$root" "$tmp" "$native_host"
mkdir -p "$tmp/data"
export XDG_DATA_HOME="$tmp/data"
# Port 9 of loopback: nothing answers there, and no request leaves the machine.
export QUENLARK_SERVICE_ORIGIN=http://127.0.0.1:9

test_window_opens_with_the_page() {
  wait_for "the main window" 60 main_shown || fail "no main window"
  wait_for "the diagnostics window" 60 devtools_shown || fail "the diagnostics window did not open with the page"
}

test_f8_closes_the_viewer() {
  close_viewer_with_f8 || fail "F8 in the diagnostics window did not close it"
}

test_f8_in_the_main_window_opens_it_again() {
  open_viewer_with_f8 || {
    shot f8
    fail "F8 in the main window did not open the diagnostics window"
  }
  [ "$(devtools_ids | wc -l)" -eq 1 ] || fail "more than one diagnostics window: $(devtools_ids | tr '\n' ' ')"
}

"$desktop" >"$tmp/shell.log" 2>&1 &
SHELL_PID=$!

test_window_opens_with_the_page
test_f8_closes_the_viewer
test_f8_in_the_main_window_opens_it_again

expect_no_sanitizer_reports "$tmp/shell.log"
echo "diagnostics_window: ok"
