#!/usr/bin/env bash
# The desktop shell on a real X display (Xvfb, icewm with its tray, a D-Bus session of the
# caller's): main window and page, the bridge, single instance and deep links, a payment window,
# the tray (an XEmbed icon, since nothing on this bus watches for StatusNotifierItems), the
# built-in scheme's policy header and a signal as exit request.
# Then the same shell with a stand-in native host beside it: a relayed call, an event line from
# the host and "native:quit". Then the shell with a frontend release installed. Last, the shell
# on a D-Bus session with a StatusNotifierWatcher: its tray is an item with its menu on the bus;
# and on one whose watcher comes after the shell.
# Usage: dbus-run-session -- bash desktop_gui_test.sh path/to/quenlark_desktop_guitest \
#          path/to/fake_native_host
set -euo pipefail
desktop=$1
fake_host=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/gui_test.sh
source "$here/lib/gui_test.sh"

on_cleanup() {
  local pid
  for pid in ${SERVER_PID:-} ${WATCHER_PID:-} ${BUS_PID:-}; do kill "$pid" 2>/dev/null || true; done
}
begin_gui_test "shot.png, shell*.log, server.log"

python3 "$here/desktop_gui/page_server.py" "$tmp/port" "$tmp/server.log" &
SERVER_PID=$!
wait_for "the page server" 20 test -s "$tmp/port"
port=$(cat "$tmp/port")
touch "$tmp/server.log"

"$desktop" >"$tmp/shell.log" 2>&1 &
SHELL_PID=$!

# --- helpers -------------------------------------------------------------------------------

window_ids() { xdotool search --onlyvisible --name '^QUENLARK$' 2>/dev/null | sort || true; }
some_window() { [ -n "$(window_ids)" ]; }
no_window() { [ -z "$(window_ids)" ]; }
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
hidden() { ! viewable "$1"; }
logged() { grep -Fxq "$1" "$tmp/server.log"; }
expect_logged() { wait_for "server log line: $1" "${2:-30}" logged "$1" || fail "the server never logged: $1"; }

# Pixels of the page's banner colour (the built-in page's unless given) in a screenshot of the
# whole screen.
banner_pixels() {
  local colour=${1:-#1f8a70}
  import -window root "$tmp/shot.png"
  convert "$tmp/shot.png" -fill black +opaque "$colour" -fill white -opaque "$colour" \
    -format '%[fx:round(mean*w*h)]' info:
}
banner_shown() { [ "$(banner_pixels "$@")" -gt 20000 ]; }

# A second start of the same build: hands its arguments to the first instance and ends with 0.
second_start() {
  local rc=0
  timeout 30 "$desktop" "$@" >>"$tmp/second.log" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || fail "second start with $* exited $rc, want 0"
}

# --- tests ---------------------------------------------------------------------------------

test_main_window_shows_the_page() {
  wait_for "the main window" 30 some_window || fail "no main window"
  MAIN_ID=$(window_ids | head -n1)
  wait_for "the page on screen" 30 banner_shown || fail "the page's banner never showed"
  local size hints
  size=$(xwininfo -id "$MAIN_ID" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
  [ "$size" = "375x740" ] || fail "the main window is $size, want 375x740"
  # Motif hints: flags 0x3, then functions 0x11 = everything but maximize.
  hints=$(xprop -id "$MAIN_ID" _MOTIF_WM_HINTS)
  case "$hints" in
    *"= 0x3, 0x11,"*) ;;
    *) fail "the main window does not refuse maximize: $hints" ;;
  esac
}

test_second_start_hands_deep_links_over() {
  second_start "quenlark://oauth2-callback?port=$port"
  second_start "quenlark://oauth2-callback?code=abc"
  expect_logged 'report oauth2:google-callback ["code=abc"]'
}

# GApplication's own options and a "--" are arguments like any other: a second start with them
# still hands over and ends with 0, and the links beside them arrive.
test_second_start_with_reserved_options_hands_over() {
  local n=0 option
  for option in --gapplication-service --gapplication-service=yes -- --help-gapplication; do
    n=$((n + 1))
    second_start "$option" "quenlark://oauth2-callback?code=reserved$n"
    expect_logged "report oauth2:google-callback [\"code=reserved$n\"]"
  done
  kill -0 "$SHELL_PID" || fail "a second start with reserved options ended the shell"
}

test_send_gets_a_shell_answer() {
  expect_logged 'report version "1.0.0"'
}

# The first policy header the page reported; waits for it, since reports come in any order.
policy_report() {
  wait_for "the policy report" 30 grep -q '^report policy' "$tmp/server.log" ||
    fail "the page never reported the policy header"
  grep '^report policy' "$tmp/server.log" | head -n1
}

test_scheme_response_carries_the_policy() {
  local policy
  policy=$(policy_report)
  case "$policy" in
    "report policy \"default-src 'self'; script-src 'self'"*"frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'\"") ;;
    *) fail "policy header differs: $policy" ;;
  esac
}

test_built_in_page_may_be_cached() {
  expect_logged 'report cache "no-cache"'
}

test_payment_window_opens_and_its_closing_reaches_the_page() {
  local before after id=""
  before=$(window_ids)
  second_start "quenlark://oauth2-callback?pay=A1"
  expect_logged "GET /pay/A1"
  expect_logged "GET /probe?desktopAPI=undefined&handler=absent"
  expect_logged 'report openPaymentWindow "opened"'
  new_window() {
    after=$(window_ids)
    id=$(comm -13 <(echo "$before") <(echo "$after") | head -n1)
    [ -n "$id" ]
  }
  wait_for "the payment window" 20 new_window || fail "no payment window appeared"
  new_window
  # A close through the window manager, as the user's close button does.
  xdotool windowactivate --sync "$id" key --clearmodifiers alt+F4
  expect_logged 'report app:paymentWindowClosed ["A1"]'
}

test_main_window_stays_on_its_pages() {
  second_start "quenlark://oauth2-callback?leave=1"
  expect_logged "report stayed true"
  if logged "GET /away" || logged "GET /popup"; then
    fail "the main window left for or opened an outside page: $(grep -E '/away|/popup' "$tmp/server.log")"
  fi
}

# The tray icon's window: the one shown of those named after its tooltip.
tray_id() {
  local id
  for id in $(xdotool search --name '^QUENLARK · 1\.0\.0$' 2>/dev/null); do
    if viewable "$id"; then
      echo "$id"
      return 0
    fi
  done
}
tray_exists() { [ -n "$(tray_id)" ]; }
no_tray_icon() { [ -z "$(tray_id)" ]; }

test_tray_icon_has_its_tooltip() {
  wait_for "the tray icon" 30 tray_exists || fail "no tray icon named after its tooltip"
  TRAY_ID=$(tray_id)
  wait_for "the tray icon shown" 10 viewable "$TRAY_ID" || fail "the tray icon is not shown"
  local geometry
  geometry=$(xwininfo -id "$TRAY_ID" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
  case "$geometry" in
    [1-9]x* | [1-5][0-9]x*) ;;
    *) fail "the tray icon is $geometry, not an icon in a tray" ;;
  esac
  # The product's mark: a white letter on blue, without the connected state's green dot.
  [ "$(tray_pixels '#ffffff')" -gt 5 ] || fail "the tray icon shows no mark"
  [ "$(tray_pixels '#16a34a')" -eq 0 ] || fail "the idle tray icon shows the connected dot"
}

# Pixels of a colour (give or take scaling) in the tray icon on screen.
tray_pixels() {
  local id geometry
  id=$(tray_id)
  geometry=$(xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
    /Width:/{w=$2} /Height:/{h=$2} END{print w "x" h "+" x "+" y}')
  import -window root "$tmp/tray.png"
  convert "$tmp/tray.png" -crop "$geometry" +repage -fuzz 20% -fill black +opaque "$1" \
    -fill white -opaque "$1" -format '%[fx:round(mean*w*h)]' info:
}
tray_shows_connected() { [ "$(tray_pixels '#16a34a')" -gt 0 ]; }

# The check marks the shell sets are no clicks: the pin toggled from the page and every
# combination of the page's tray flags neither loop (a crash) nor ask the page to connect.
test_pin_and_tray_flags_are_no_tray_clicks() {
  second_start "quenlark://oauth2-callback?pin=1"
  expect_logged 'report pinAndFlags {"onTop":[true,false,true],"requests":0}'
  kill -0 "$SHELL_PID" || fail "the shell died while the page toggled the pin"
}

# The tray's menu: a visible popup menu window.
menu_id() {
  local id
  for id in $(xwininfo -root -children | awk '/^ +0x/{print $1}'); do
    viewable "$id" || continue
    if xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU; then
      echo "$id"
      return 0
    fi
  done
  return 1
}
menu_shown() { menu_id >/dev/null; }

# A right click opens the menu (show, connect, pin, quit); then a click on its second item.
click_tray_connect() {
  TRAY_ID=$(tray_id)
  xdotool mousemove --window "$TRAY_ID" 4 4 click 3
  wait_for "the tray menu" 10 menu_shown || return 1
  local id x y w h
  id=$(menu_id)
  read -r x y w h < <(xwininfo -id "$id" |
    awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}')
  xdotool mousemove "$((x + w / 2))" "$((y + h * 3 / 8))" click 1
}

test_tray_connect_click_asks_the_page_once() {
  # A loaded machine may drop the click while the menu is still mapping: try again, a few times.
  local attempt
  for attempt in 1 2 3; do
    click_tray_connect || continue
    if wait_for "server log line: report app:trayConnectRequested 1" 10 logged \
      'report app:trayConnectRequested 1' 2>/dev/null; then
      break
    fi
  done
  expect_logged 'report app:trayConnectRequested 1' 1
  if logged 'report app:trayConnectRequested 2'; then fail "one click asked the page twice"; fi
}

# Another start may pass bytes that are no text; they are dropped and the links beside them
# still arrive.
test_deep_link_that_is_not_utf8_is_dropped() {
  second_start "$(printf 'quenlark://oauth2-callback?code=\xff\xfe')" "quenlark://oauth2-callback?code=valid"
  expect_logged 'report oauth2:google-callback ["code=valid"]'
  kill -0 "$SHELL_PID" || fail "a deep link that is not UTF-8 ended the shell"
}

# The webview's storage holds the session token: the data root and every file in it are the
# user's alone.
test_data_root_is_private() {
  local root="$XDG_CONFIG_HOME/Quenlark" mode loose
  mode=$(stat -c %a "$root") || fail "no data root at $root"
  [ "$mode" = 700 ] || fail "the data root is $mode, want 700"
  [ -n "$(find "$root" -type f | head -n1)" ] || fail "nothing written under $root"
  loose=$(find "$root" \( -type f ! -perm 600 \) -o \( -type d ! -perm 700 \) | head -n3)
  [ -z "$loose" ] || fail "not private: $(stat -c '%a %n' $loose)"
}

test_close_hides_main_and_tray_click_shows_it() {
  # Without a native host the close setting is unknown, so closing hides the window.
  xdotool windowactivate --sync "$MAIN_ID" key --clearmodifiers alt+F4
  wait_for "the main window hidden" 30 hidden "$MAIN_ID" || fail "closing did not hide main"
  kill -0 "$SHELL_PID" || fail "closing the main window ended the shell"
  TRAY_ID=$(tray_id)
  xdotool mousemove --window "$TRAY_ID" 4 4 click 1
  wait_for "the main window shown again" 30 viewable "$MAIN_ID" ||
    fail "a left click on the tray icon did not show main"
}

# A sanitizer build scans for leaks at exit, which takes seconds of its own.
exit_slack=0
if ldd "$desktop" | grep -q libasan; then exit_slack=30; fi

# where_threads_wait PID: each thread's name, kernel wait point and system call, for a shell
# that does not end.
where_threads_wait() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "$(cat "$t/comm") $(cat "$t/wchan") $(cut -d' ' -f1 "$t/syscall")"
  done 2>/dev/null | sort | uniq -c
}

# wait_gone SECONDS: the shell ends within SECONDS; its exit status goes to GONE_STATUS.
wait_gone() {
  local rc=0 watchdog
  (sleep "$(($1 + exit_slack))" && {
    where_threads_wait "$SHELL_PID" >"$tmp/shell-threads.txt"
    kill -9 "$SHELL_PID"
  }) 2>/dev/null &
  watchdog=$!
  wait "$SHELL_PID" || rc=$?
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  SHELL_PID=
  if [ "$rc" -eq 137 ]; then
    fail "the shell did not end within $1 s; its threads (count, name, wait point, system call):"
    cat "$tmp/shell-threads.txt" >&2 || true
  fi
  GONE_STATUS=$rc
}

test_signal_is_an_exit_request() {
  # The quit sequence asks the native host to stop the engine first; without one nothing
  # confirms it, and the shell ends anyway within 5 s.
  kill -TERM "$SHELL_PID"
  wait_gone 6
  [ "$GONE_STATUS" -eq 0 ] || fail "the shell ended with $GONE_STATUS on SIGTERM, want 0"
}

test_missing_native_host_is_logged_once() {
  local line n
  line="native host missing: $(cd "$(dirname "$desktop")" && pwd -P)/resources/QuenlarkNativeHost"
  n=$(grep -Fxc "$line" "$tmp/shell.log" || true)
  [ "$n" -eq 1 ] || fail "\"$line\" is on standard error $n times, want once"
  n=$(grep -Fxc "$line" "$XDG_CONFIG_HOME/Quenlark/shell.log" || true)
  [ "$n" -eq 1 ] || fail "\"$line\" is in the shell log $n times, want once"
}

start_native_shell() {
  "$tmp/app/$(basename "$desktop")" >>"$tmp/shell-native.log" 2>&1 &
  SHELL_PID=$!
  wait_for "the main window" 30 some_window || fail "no main window with the native host"
  # Deep links that come before the page listens are lost.
  wait_for "the page on screen" 30 banner_shown || fail "the page's banner never showed"
  second_start "quenlark://oauth2-callback?port=$port"
}

# The shell finds its native host in the resources folder beside its own executable, so this
# start runs a copy of the shell with the stand-in host placed there.
test_relayed_calls_and_events_pass_through_the_native_host() {
  { kill -9 "$SHELL_PID"; wait "$SHELL_PID"; } 2>/dev/null || true
  # Until the old windows are gone the new start might still find the old instance.
  wait_for "the first shell's windows to go" 30 no_window || fail "the killed shell's windows stayed"
  mkdir -p "$tmp/app/resources"
  cp "$desktop" "$tmp/app/"
  cp "$fake_host" "$tmp/app/resources/QuenlarkNativeHost"
  start_native_shell
  second_start "quenlark://oauth2-callback?native=1"
  # Keys in the order the host sent them.
  expect_logged 'report getOsInfo {"args":["hello"],"channel":"getOsInfo"}'
  expect_logged 'report appProxy:stateChanged [{"rev":7,"status":"connected"}]'
  # A pushed "connected" checks the tray's connect item; that is no click of the user's.
  expect_logged 'report trayRequestsAfterState 0'
  wait_for "the connected tray icon" 10 tray_shows_connected ||
    fail "the tray icon did not change to the connected mark"
}

native_host_of() { pgrep -P "$1" -f QuenlarkNativeHost; }

# Session logout sends SIGTERM: the shell ends within 6 s even when the native host never
# confirms the engine's stop, and takes its native host with it.
test_signal_ends_the_shell_when_the_host_never_confirms() {
  second_start "quenlark://oauth2-callback?mute=1"
  expect_logged 'report muted true'
  local host_pid
  host_pid=$(native_host_of "$SHELL_PID") || fail "no native host runs beside the shell"
  kill -TERM "$SHELL_PID"
  wait_gone 6
  [ "$GONE_STATUS" -eq 0 ] || fail "the shell ended with $GONE_STATUS on SIGTERM, want 0"
  wait_for "the native host to end" 5 bash -c "! kill -0 $host_pid" ||
    fail "the native host $host_pid outlived the shell"
}

# Quitting while a request waits for the native host: the window goes at once and a new start
# is a shell of its own, not a hand-over to the one that is ending (which used to keep its
# application id for up to 90 s; the bound is loose for loaded machines).
test_quit_with_a_pending_request_lets_a_new_start_in() {
  wait_for "the last shell's windows to go" 30 no_window || fail "the last shell's windows stayed"
  start_native_shell
  local old_pid=$SHELL_PID main_id
  main_id=$(window_ids | head -n1)
  second_start "quenlark://oauth2-callback?hang=1"
  # The request is never answered, so a window that goes at all went without waiting for it; the
  # page's request and the host's quit cross three processes, which a loaded machine may slow.
  wait_for "the main window to go" 20 hidden "$main_id" ||
    fail "the main window stayed mapped after native:quit"
  local began=$SECONDS
  "$tmp/app/$(basename "$desktop")" >>"$tmp/shell-native.log" 2>&1 &
  SHELL_PID=$!
  wait_for "a new main window" 20 some_window ||
    fail "a new start showed no window within 20 s of the quit"
  kill -0 "$SHELL_PID" || fail "the new start handed over to the ending shell"
  ((SECONDS - began <= 20)) || fail "the new start took $((SECONDS - began)) s"
  local rc=0
  wait "$old_pid" || rc=$?
  [ "$rc" -eq 0 ] || fail "the quitting shell ended with $rc, want 0"
  wait_for "the page on screen" 30 banner_shown || fail "the new shell's page never showed"
  second_start "quenlark://oauth2-callback?port=$port"
}

test_native_quit_ends_the_shell_with_zero() {
  second_start "quenlark://oauth2-callback?quit=1"
  wait_gone 30
  [ "$GONE_STATUS" -eq 0 ] || fail "the shell ended with $GONE_STATUS on native:quit, want 0"
}

# A release package of the same page with another banner colour, built here as the format
# says: gzip over the index length (32-bit little-endian), the JSON index and the files.
make_release() {
  python3 - "$here/desktop_gui/page" "$1" <<'EOF'
import gzip, json, pathlib, struct, sys
page, out = pathlib.Path(sys.argv[1]), sys.argv[2]
files = [
    ("index.html", (page / "index.html").read_bytes()),
    ("page.js", (page / "page.js").read_bytes()),
    ("page.css", (page / "page.css").read_bytes().replace(b"#1f8a70", b"#8a1f70")),
    ("diagnostics.html", b"<!doctype html><title>diagnostics</title>"),
]
index = json.dumps([{"path": p, "bytes": len(b)} for p, b in files]).encode()
content = struct.pack("<I", len(index)) + index + b"".join(b for _, b in files)
pathlib.Path(out).write_bytes(gzip.compress(content))
EOF
}

# An installed release is what the main window shows, uncached and without inline scripts.
test_installed_release_is_served_in_place_of_the_page() {
  wait_for "the last shell's windows to go" 30 no_window || fail "the last shell's windows stayed"
  make_release "$tmp/release.pkg"
  : >"$tmp/server.log"
  QUENLARK_GUITEST_RELEASE="$tmp/release.pkg" "$desktop" >"$tmp/shell-release.log" 2>&1 &
  SHELL_PID=$!
  wait_for "the main window" 30 some_window || fail "no main window with a release installed"
  wait_for "the release on screen" 30 banner_shown '#8a1f70' ||
    fail "the installed release's banner never showed"
  [ "$(banner_pixels)" -lt 1000 ] || fail "the built-in page's banner shows beside the release"
  second_start "quenlark://oauth2-callback?port=$port"
  expect_logged 'report cache "no-store"'
  local policy
  policy=$(policy_report)
  case "$policy" in
    *"script-src 'self' "*"/captcha-frontend/;  style-src 'self' 'unsafe-inline';"*) ;;
    *) fail "the release's policy still allows inline scripts or differs: $policy" ;;
  esac
}

# A panel's side of the StatusNotifierItem protocol (Debian's python3 has the GObject bindings).
status_notifier() { /usr/bin/python3 "$here/desktop_gui/status_notifier.py" "$@"; }

# menu_entry LABEL KEY: one property of the item's menu entry LABEL, as JSON.
menu_entry() {
  status_notifier layout "$SNI_ITEM" | python3 -c '
import json, sys
entries = [e for e in json.load(sys.stdin) if e["label"] == sys.argv[1]]
print(json.dumps(entries[0][sys.argv[2]]) if len(entries) == 1 else "absent")' "$1" "$2"
}

# expect_menu LABEL KEY WANT: waits a little, since the marks reach the bus after the page's answer.
menu_has() { [ "$(menu_entry "$1" "$2")" = "$3" ]; }
expect_menu() {
  wait_for "the tray menu's $1 to have $2 $3" 10 menu_has "$@" ||
    fail "the tray menu's $1 has $2 $(menu_entry "$1" "$2"), want $3"
}

# Where a StatusNotifierWatcher is on the session bus, the tray registers an item there instead of
# an XEmbed icon; its menu has the same entries and marks, and picking "connect" over D-Bus asks
# the page exactly once.
test_status_notifier_item_carries_the_tray() {
  kill_shell
  wait_for "the last shell's windows to go" 30 no_window || fail "the last shell's windows stayed"
  dbus-daemon --session --fork --address="unix:path=$tmp/run/sni-bus" --print-address=1 \
    --print-pid=1 >"$tmp/sni-bus" 2>/dev/null || fail "no D-Bus session of the test's own started"
  BUS_PID=$(sed -n 2p "$tmp/sni-bus")
  local outer_bus=${DBUS_SESSION_BUS_ADDRESS:-}
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$tmp/sni-bus")
  # Started straight, not through the function, so that its pid is the watcher's own.
  /usr/bin/python3 "$here/desktop_gui/status_notifier.py" watch "$tmp/sni-items" &
  WATCHER_PID=$!
  wait_for "the watcher" 10 test -e "$tmp/sni-items" || fail "the watcher never took its name"

  : >"$tmp/server.log"
  "$desktop" >"$tmp/shell-sni.log" 2>&1 &
  SHELL_PID=$!
  wait_for "the tray item to register" 30 test -s "$tmp/sni-items" ||
    fail "no StatusNotifierItem registered with the watcher"
  SNI_ITEM=$(head -n1 "$tmp/sni-items")
  wait_for "the page on screen" 30 banner_shown || fail "the page's banner never showed"
  second_start "quenlark://oauth2-callback?port=$port"
  [ -z "$(tray_id)" ] || fail "an XEmbed tray icon shows beside the StatusNotifierItem"
  local look
  mapfile -t look < <(status_notifier look "$SNI_ITEM")
  [ "${look[0]}" = "QUENLARK · 1.0.0" ] || fail "the item's title is ${look[0]}"
  cmp -s "${look[1]}" "$here/../../shell/resources/tray-idle.png" ||
    fail "the item's icon ${look[1]} is not the idle mark"

  local labels
  labels=$(status_notifier layout "$SNI_ITEM" | python3 -c '
import json, sys
print(" ".join(e["label"] + ":" + (e["toggle-type"] or "plain") for e in json.load(sys.stdin)))')
  [ "$labels" = "打开主界面:plain 连接专线:checkmark 窗口置顶:checkmark 退出:plain" ] ||
    fail "the item's menu is: $labels"
  expect_menu 连接专线 enabled false

  # The page pins the window and leaves the connect item enabled; the marks follow on the bus.
  second_start "quenlark://oauth2-callback?pin=1"
  expect_logged 'report pinAndFlags {"onTop":[true,false,true],"requests":0}'
  expect_menu 窗口置顶 toggle-state 1
  expect_menu 连接专线 enabled true

  status_notifier click "$SNI_ITEM" 连接专线 || fail "picking connect over D-Bus failed"
  expect_logged 'report app:trayConnectRequested 1'
  # Anything the pick caused is reported before the page's answer to a later link.
  second_start "quenlark://oauth2-callback?after=sni"
  expect_logged 'report oauth2:google-callback ["after=sni"]'
  if logged 'report app:trayConnectRequested 2'; then fail "one pick asked the page twice"; fi
  # The pick is no connection: the mark that the pick toggled is taken back.
  expect_menu 连接专线 toggle-state 0
  kill -0 "$SHELL_PID" || fail "the shell died on the tray pick"
  DBUS_SESSION_BUS_ADDRESS=$outer_bus
}

# A panel that starts after the shell (an autostart at login) brings its watcher late: the XEmbed
# icon gives way to an item with the same menu.
test_status_notifier_watcher_that_comes_late() {
  kill_shell
  wait_for "the last shell's windows to go" 30 no_window || fail "the last shell's windows stayed"
  kill "$WATCHER_PID" && wait "$WATCHER_PID" 2>/dev/null || true
  local outer_bus=${DBUS_SESSION_BUS_ADDRESS:-}
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$tmp/sni-bus")
  "$desktop" >"$tmp/shell-late.log" 2>&1 &
  SHELL_PID=$!
  wait_for "the XEmbed icon" 30 tray_exists || fail "no XEmbed icon without a watcher"
  /usr/bin/python3 "$here/desktop_gui/status_notifier.py" watch "$tmp/late-items" &
  WATCHER_PID=$!
  wait_for "the late tray item to register" 30 test -s "$tmp/late-items" ||
    fail "no StatusNotifierItem registered with a watcher that came late"
  wait_for "the XEmbed icon to go" 10 no_tray_icon || fail "the XEmbed icon stayed beside the item"
  local labels
  labels=$(status_notifier layout "$(head -n1 "$tmp/late-items")" | python3 -c '
import json, sys
print(" ".join(e["label"] for e in json.load(sys.stdin)))')
  [ "$labels" = "打开主界面 连接专线 窗口置顶 退出" ] || fail "the late item's menu is: $labels"
  kill -0 "$SHELL_PID" || fail "the shell died when the watcher came"
  DBUS_SESSION_BUS_ADDRESS=$outer_bus
}

# Where a watcher is on the bus but no item can be made (no folder for its image), the XEmbed
# icon carries the tray instead of the shell going without one.
test_status_notifier_item_that_cannot_be_made_leaves_the_xembed_icon() {
  kill_shell
  wait_for "the last shell's windows to go" 30 no_window || fail "the last shell's windows stayed"
  local outer_bus=${DBUS_SESSION_BUS_ADDRESS:-}
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$tmp/sni-bus")
  : >"$tmp/no-runtime-dir"
  XDG_RUNTIME_DIR="$tmp/no-runtime-dir" "$desktop" >"$tmp/shell-no-item.log" 2>&1 &
  SHELL_PID=$!
  wait_for "the XEmbed icon" 30 tray_exists || fail "no XEmbed icon where no item could be made"
  kill -0 "$SHELL_PID" || fail "the shell died where no tray item could be made"
  DBUS_SESSION_BUS_ADDRESS=$outer_bus
}

test_main_window_shows_the_page
test_second_start_hands_deep_links_over
test_second_start_with_reserved_options_hands_over
test_send_gets_a_shell_answer
test_scheme_response_carries_the_policy
test_built_in_page_may_be_cached
test_payment_window_opens_and_its_closing_reaches_the_page
test_main_window_stays_on_its_pages
test_tray_icon_has_its_tooltip
test_pin_and_tray_flags_are_no_tray_clicks
test_tray_connect_click_asks_the_page_once
test_deep_link_that_is_not_utf8_is_dropped
test_data_root_is_private
test_close_hides_main_and_tray_click_shows_it
test_signal_is_an_exit_request
test_missing_native_host_is_logged_once
test_relayed_calls_and_events_pass_through_the_native_host
test_signal_ends_the_shell_when_the_host_never_confirms
test_quit_with_a_pending_request_lets_a_new_start_in
test_native_quit_ends_the_shell_with_zero
test_installed_release_is_served_in_place_of_the_page
test_status_notifier_item_carries_the_tray
test_status_notifier_watcher_that_comes_late
test_status_notifier_item_that_cannot_be_made_leaves_the_xembed_icon
expect_no_sanitizer_reports "$tmp"/shell*.log
echo "desktop_gui: ok"
