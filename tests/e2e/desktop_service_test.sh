#!/usr/bin/env bash
# The product end to end on a real X display (Xvfb, icewm, a D-Bus session), inside a network
# namespace that has only loopback: the shell with the real page, its real native host and real
# engine, the stand-in service with a demo account and one bought IP, that IP's upstream a local
# danted. The user signs in through the page, connects the IP, fetches a loopback page through
# the local port, sees the traffic panel move, disconnects and quits from the tray.
# Usage: bash desktop_service_test.sh path/to/quenlark_desktop_servicetest
# (its page is built for the service origin http://127.0.0.1:47080, served here).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/gui_test.sh
source "$here/lib/gui_test.sh"
in_loopback_namespace "$0" "$@"

desktop=$1
# shellcheck source=lib/service_page.sh
source "$here/lib/service_page.sh"

on_cleanup() {
  [ -z "${PAGE_PID:-}" ] || kill "$PAGE_PID" 2>/dev/null || true
  stop_demo_service
}
begin_gui_test "shot*.png, shell.log, demo/"
start_demo_service "$tmp/demo" 47080

# The loopback page fetched through the relay.
mkdir -p "$tmp/www"
echo "hello through the relay" >"$tmp/www/index.html"
page_port=$(_demo_free_port)
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$tmp/www" \
  >"$tmp/www.log" 2>&1 &
PAGE_PID=$!
wait_for "the loopback page" 20 _demo_accepts "$page_port"

"$desktop" >"$tmp/shell.log" 2>&1 &
SHELL_PID=$!

# --- helpers -------------------------------------------------------------------------------

# Named after its first tooltip, before the page sends its texts.
tray_id() { xdotool search --name '^QUENLARK · 1\.0\.0$' 2>/dev/null | head -n1; }
tray_exists() { [ -n "$(tray_id)" ]; }
engine_log() { cat "$XDG_CONFIG_HOME"/QuenlarkEngineData/logs/run_*.log 2>/dev/null || true; }
relay_port() { engine_log | grep -o 'started proxy user=[^ ]* port=[0-9]*' | tail -n1 | sed 's/.*port=//'; }
has_relay_port() { [ -n "$(relay_port)" ]; }
port_closed() { ! _demo_accepts "$1"; }
gone() { ! kill -0 "$1" 2>/dev/null; }
# The child of process $1 that runs the program named $2.
child_of() {
  local p
  for p in $(pgrep -P "$1"); do
    [ "$(basename "$(readlink "/proc/$p/exe")")" != "$2" ] || { echo "$p"; return 0; }
  done
}
# Places on the 375x740 page: the round button, the traffic panel.
BUTTON_Y=185
TRAFFIC_PANEL=343x90+16+330
traffic_changed() { [ "$(region_print "$TRAFFIC_PANEL")" != "$TRAFFIC_BEFORE" ]; }
visible_windows() { xdotool search --onlyvisible --name '' 2>/dev/null | wc -l; }
more_windows_than() { [ "$(visible_windows)" -gt "$1" ]; }

# --- tests ---------------------------------------------------------------------------------

test_sign_in_through_the_page() {
  wait_for_main_window
  wait_for "the tray icon" 30 tray_exists || fail "no tray icon"
  TRAY_ID=$(tray_id)
  sign_in_through_the_page "$DEMO_EMAIL" "$DEMO_PASSWORD"
}

test_connect_to_the_demo_ip() {
  wait_for "the dashboard settled" 30 window_settled || { shot dashboard; fail "the dashboard kept changing"; }
  click_at 187 "$BUTTON_Y"
  wait_for "the engine's local port" 60 has_relay_port ||
    { shot connect; fail "no local port was started: $(tail -n 20 "$tmp/shell.log")"; }
  RELAY_PORT=$(relay_port)
  wait_for "the traffic panel settled" 30 region_settled "$TRAFFIC_PANEL" || true
  TRAFFIC_BEFORE=$(region_print "$TRAFFIC_PANEL")
}

test_fetch_through_the_relay_port() {
  local got
  got=$(curl -sS --noproxy '' --max-time 20 -x "socks5h://127.0.0.1:$RELAY_PORT" \
    "http://127.0.0.1:$page_port/") || fail "the fetch through 127.0.0.1:$RELAY_PORT failed"
  [ "$got" = "hello through the relay" ] || fail "the fetch gave '$got'"
  wait_for "danted's log" 10 grep -q "127.0.0.1.$page_port" "$DEMO_DANTE_LOG" ||
    fail "danted did not carry the fetch: $(tail -n 5 "$DEMO_DANTE_LOG")"
}

test_traffic_panel_shows_the_bytes() {
  # The panel shows zeros until the engine counted bytes; the fetch above changes its digits.
  wait_for "the traffic panel to change" 20 traffic_changed ||
    { shot traffic; fail "the traffic panel still shows what it showed before the fetch"; }
}

test_disconnect_closes_the_port() {
  click_at 187 "$BUTTON_Y"
  wait_for "the local port to close" 30 port_closed "$RELAY_PORT" ||
    { shot disconnect; fail "127.0.0.1:$RELAY_PORT still accepts after disconnecting"; }
}

test_quit_from_the_tray_stops_the_engine() {
  local host engine rc=0 watchdog
  host=$(child_of "$SHELL_PID" QuenlarkNativeHost)
  [ -n "$host" ] || fail "the shell has no native host child"
  engine=$(child_of "$host" zorvnet)
  [ -n "$engine" ] || fail "the native host has no engine child"
  local before
  before=$(visible_windows)
  xdotool mousemove --window "$TRAY_ID" 4 4 click 3
  wait_for "the tray menu" 10 more_windows_than "$before" || { shot tray; fail "no tray menu opened"; }
  # The menu's last item is "quit".
  xdotool key Up Return
  (sleep 30 && kill -9 "$SHELL_PID") 2>/dev/null &
  watchdog=$!
  wait "$SHELL_PID" || rc=$?
  kill "$watchdog" 2>/dev/null || true
  SHELL_PID=
  [ "$rc" -ne 137 ] || fail "the shell did not end within 30 s of quitting from the tray"
  [ "$rc" -eq 0 ] || fail "the shell ended with $rc, want 0"
  # The shell exits only once the host confirmed that the engine is gone.
  ! kill -0 "$engine" 2>/dev/null || fail "the engine ($engine) outlived the shell"
  # The host follows its parent out.
  wait_for "the native host to end" 10 gone "$host" || fail "the native host ($host) outlived the shell"
}

test_sign_in_through_the_page
test_connect_to_the_demo_ip
test_fetch_through_the_relay_port
test_traffic_panel_shows_the_bytes
test_disconnect_closes_the_port
test_quit_from_the_tray_stops_the_engine
echo "desktop_service: ok"
