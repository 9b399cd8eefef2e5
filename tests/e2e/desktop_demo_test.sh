#!/usr/bin/env bash
# `make run`'s demo as a newcomer meets it, on an X display of its own inside a network namespace
# that has only loopback: scripts/run starts the stand-in service and the shell of the normal
# build, prints the demo account, and the page in the window signs in with it and lists the demo
# IP. Once the shell ends, the script has stopped everything it started.
# Usage: bash desktop_demo_test.sh path/to/scripts/run path/to/quenlark_desktop_servicetest
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/gui_test.sh
source "$here/lib/gui_test.sh"
in_loopback_namespace "$0" "$@"

run=$1
desktop=$2
# shellcheck source=lib/service_page.sh
source "$here/lib/service_page.sh"

RUN_PID=
on_cleanup() {
  [ -z "$RUN_PID" ] || { kill "$RUN_PID" 2>/dev/null; wait "$RUN_PID" 2>/dev/null; } || true
}
begin_gui_test "shot*.png, run.log, demo/"

TMPDIR=$tmp QUENLARK_DEMO_DIR=$tmp/demo QUENLARK_DEMO_SHELL=$desktop bash "$run" >"$tmp/run.log" 2>&1 &
RUN_PID=$!

# What the demo printed: the account to sign in with.
banner() { grep -o "$1 [^ ,]*" "$tmp/run.log" | head -n1 | cut -d' ' -f2; }
# The shell that scripts/run started.
shell_pid() { pgrep -P "$RUN_PID" -f quenlark_desktop_servicetest | head -n1; }
port_closed() { ! _demo_accepts "$1"; }
gone() { ! kill -0 "$1" 2>/dev/null; }

test_demo_window_signs_in_with_the_printed_account() {
  wait_for "the demo's window" 120 main_shown || { shot run; fail "no window: $(tail -n 20 "$tmp/run.log")"; }
  MAIN_ID=$(main_ids | head -n1)
  grep -qF "a stand-in service on http://127.0.0.1:47080 (loopback only)" "$tmp/run.log" ||
    fail "the demo does not name its service: $(head -n 5 "$tmp/run.log")"
  local email password
  email=$(banner "e-mail")
  password=$(banner "password")
  [ "$email" = demo@quenlark.test ] && [ -n "$password" ] || fail "no demo account printed: $(cat "$tmp/run.log")"
  QUENLARK_SERVICE_ORIGIN=http://127.0.0.1:47080 sign_in_through_the_page "$email" "$password"
  # The shell keeps its data in the demo's folder.
  wait_for "the demo's data" 30 test -n "$(ls -A "$tmp/demo/config" 2>/dev/null)" ||
    fail "nothing under the demo's data folder"
}

test_demo_stops_what_it_started_when_the_shell_ends() {
  local shell danted
  shell=$(shell_pid)
  [ -n "$shell" ] || fail "no shell under scripts/run"
  danted=$(pgrep -f "danted -f $tmp/quenlark-demo" | head -n1 || true)
  kill "$shell"
  wait_for "scripts/run to end" 60 gone "$RUN_PID" || fail "scripts/run outlived its shell"
  RUN_PID=
  wait_for "the stand-in service to stop" 20 port_closed 47080 || fail "the stand-in service still listens"
  [ -z "$danted" ] || wait_for "danted to stop" 20 gone "$danted" || fail "danted still runs"
}

test_demo_window_signs_in_with_the_printed_account
test_demo_stops_what_it_started_when_the_shell_ends
echo "desktop_demo: ok"
