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
# shellcheck source=lib/x_session.sh
source "$here/lib/x_session.sh"
in_loopback_namespace "$0" "$@"

desktop=$1
# shellcheck source=../support/demo-service.sh
source "$here/../support/demo-service.sh"

tmp=$(mktemp -d)
cleanup() {
  local rc=$?
  if [ -n "${SHELL_PID:-}" ]; then
    { kill -9 "$SHELL_PID"; wait "$SHELL_PID"; } 2>/dev/null || true
  fi
  [ -z "${PAGE_PID:-}" ] || kill "$PAGE_PID" 2>/dev/null || true
  stop_demo_service
  stop_x_session
  if [ "$rc" -eq 0 ]; then
    rm -rf "$tmp"
  else
    echo "left for inspection: $tmp (shot*.png, shell.log, demo/)" >&2
  fi
}
trap cleanup EXIT
trap 'exit 1' TERM INT

use_own_user_dirs "$tmp"
mkdir -p "$tmp/www"

start_x_session "$tmp"
start_demo_service "$tmp/demo" 47080

# The loopback page fetched through the relay.
echo "hello through the relay" >"$tmp/www/index.html"
page_port=$(_demo_free_port)
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$tmp/www" \
  >"$tmp/www.log" 2>&1 &
PAGE_PID=$!
wait_for "the loopback page" 20 _demo_accepts "$page_port"

"$desktop" >"$tmp/shell.log" 2>&1 &
SHELL_PID=$!

# --- helpers -------------------------------------------------------------------------------

window_ids() { xdotool search --onlyvisible --name '^QUENLARK$' 2>/dev/null || true; }
some_window() { [ -n "$(window_ids)" ]; }
# Named after its first tooltip, before the page sends its texts.
tray_id() { xdotool search --name '^QUENLARK · 1\.0\.0$' 2>/dev/null | head -n1; }
tray_exists() { [ -n "$(tray_id)" ]; }
shot() { import -window root "$tmp/shot-$1.png"; }
# Clicks a point of the main window, in its own coordinates.
click_at() { xdotool mousemove --window "$MAIN_ID" "$1" "$2" click 1; }
# Replaces what the field at that height holds.
fill_field() {
  click_at 187 "$1"
  xdotool key ctrl+a BackSpace
  xdotool type --delay 120 "$2"
}
service_saw() {
  curl -sf --noproxy '*' "$QUENLARK_SERVICE_ORIGIN/__test/log" | grep -q "\"path\":\"$1\""
}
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
# Places on the 375x740 page: the sign-in form's fields, the round button, the traffic panel.
EMAIL_Y=332
PASSWORD_Y=403
BUTTON_Y=185
TRAFFIC_PANEL=343x90+16+330
# A fingerprint of a region of the main window, to see whether what it shows changed.
region_print() {
  import -window "$MAIN_ID" -crop "$1" +repage "$tmp/region.png" 2>/dev/null
  convert "$tmp/region.png" -colorspace gray -format '%[fx:mean] %[fx:standard_deviation]' info:
}
# Something is drawn: a blank window has no contrast.
page_drawn() {
  import -window "$MAIN_ID" "$tmp/window.png" 2>/dev/null
  [ "$(convert "$tmp/window.png" -colorspace gray -format '%[fx:standard_deviation>0.05]' info:)" = 1 ]
}
# Two looks at a region 300 ms apart agree: what the last change drew there is complete.
region_settled() {
  local a b
  a=$(region_print "$1")
  sleep 0.3
  b=$(region_print "$1")
  [ "$a" = "$b" ]
}
window_settled() { region_settled 375x740+0+0; }
traffic_changed() { [ "$(region_print "$TRAFFIC_PANEL")" != "$TRAFFIC_BEFORE" ]; }
visible_windows() { xdotool search --onlyvisible --name '' 2>/dev/null | wc -l; }
more_windows_than() { [ "$(visible_windows)" -gt "$1" ]; }

# --- tests ---------------------------------------------------------------------------------

test_sign_in_through_the_page() {
  wait_for "the main window" 30 some_window || fail "no main window"
  MAIN_ID=$(window_ids | head -n1)
  wait_for "the tray icon" 30 tray_exists || fail "no tray icon"
  TRAY_ID=$(tray_id)
  wait_for "the sign-in page drawn" 60 page_drawn || { shot signin; fail "the page never drew"; }
  wait_for "the sign-in page settled" 30 window_settled || true
  # The form may still take the remembered sign-in the page asks the native host for while we
  # type; a sign-in that did not lead to the dashboard is typed again.
  local attempt
  for attempt in 1 2 3; do
    fill_field "$EMAIL_Y" "$DEMO_EMAIL"
    fill_field "$PASSWORD_Y" "$DEMO_PASSWORD"
    xdotool key Return
    if wait_for "the IP list" 20 service_saw /api/users/static/res/list; then
      return 0
    fi
  done
  shot signin
  fail "signing in through the page never reached the dashboard"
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
