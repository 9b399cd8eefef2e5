#!/usr/bin/env bash
# Signed page updates end to end on a real X display (Xvfb, icewm, a D-Bus session), inside a
# network namespace that has only loopback: the shell trusting a key made for the test, its real
# native host fetching releases over verified TLS from a loopback HTTPS origin whose certificate
# comes from a throw-away authority. Releases are the real page with a marker stylesheet added.
#   1. The built-in page comes up and the newer release 1 is downloaded and stored as pending.
#   2. After a restart release 1 is served, the page confirms it, and the window shows its marker;
#      meanwhile release 2, whose page never reports ready, is downloaded.
#   3. After the next restart release 2 is attempted and shown, rolled back after the watch
#      period (30 s in this shell) and erased from the state, and release 1 is served again and
#      confirmed; release 2 is not downloaded again.
#   4. A start after that serves release 1 at once.
# The shipped shell must not trust the test key.
# Usage: bash desktop_update_test.sh SHELL RELEASE_MAKER SIGNING_KEY.pem PAGE_DIR SHIPPED_SHELL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/gui_test.sh
source "$here/lib/gui_test.sh"
in_loopback_namespace "$0" "$@"

desktop=$1
maker=$2
signing_key=$3
page=$4
shipped=$5

on_cleanup() { [ -z "${ORIGIN_PID:-}" ] || kill "$ORIGIN_PID" 2>/dev/null || true; }
begin_gui_test "shot-*.png, shell-*.log, origin.log, config/"
mkdir -p "$tmp/www/frontend-release"
# Nothing the page, the native host or its engine would reach by default is a public host: the
# namespace has no route out, and every origin they are given is on loopback.
unused_origin="127.0.0.1:9"
export QUENLARK_SERVICE_ORIGIN="http://$unused_origin"
export ZORVNET_REMOTE_CONFIG_ORIGIN="https://$unused_origin"
export ZORVNET_EXIT_COUNTRY_ENDPOINT="https://$unused_origin/ip.json"
export ZORVNET_COUNTRY_LOOKUP_ENDPOINTS="https://$unused_origin/ip.json"
export ZORVNET_CONTROL_RESOLVERS="$unused_origin"

# --- the release origin ----------------------------------------------------------------------

bash "$here/../support/make-test-ca" "$tmp/ca"
python3 "$here/desktop_update/release_server.py" "$tmp/ca/server.pem" "$tmp/ca/server.key" \
  "$tmp/www" "$tmp/origin.port" >"$tmp/origin.log" 2>&1 &
ORIGIN_PID=$!
wait_for "the release origin" 20 test -s "$tmp/origin.port"
origin_port=$(cat "$tmp/origin.port")
export QUENLARK_RELEASE_ORIGIN="https://127.0.0.1:$origin_port"
export QUENLARK_RELEASE_CA_FILE="$tmp/ca/ca.pem"

# A release of the real page that paints a bar of COLOUR (6 hex digits) along the window's
# bottom; "broken" leaves out the page's script, so that page never reports ready.
make_release() {
  local sequence=$1 colour=$2 kind=$3 dist="$tmp/dist-$1"
  cp -r "$page" "$dist"
  printf 'body::after{content:"";position:fixed;left:0;right:0;bottom:0;height:24px;%s}\n' \
    "background:#$colour;z-index:2147483647;pointer-events:none" >"$dist/release-marker.css"
  local link='<link rel="stylesheet" href="./release-marker.css">'
  sed -i "s#</head>#$link</head>#" "$dist/index.html"
  if [ "$kind" = broken ]; then
    sed -i '/<script type="module"/d' "$dist/index.html"
    ! grep -q '<script' "$dist/index.html" || fail "the broken release still has a script"
  fi
  grep -q 'release-marker.css' "$dist/index.html" || fail "no marker in release $sequence"
  "$maker" pack --dist "$dist" --key "$signing_key" --sequence "$sequence" \
    --out "$tmp/release-$sequence" || fail "the release maker refused release $sequence"
}

# Puts release N on the origin, each file by an atomic rename.
publish() {
  local f
  for f in package.gz manifest.json; do
    cp "$tmp/release-$1/frontend-release/$f" "$tmp/www/frontend-release/$f.new"
    mv "$tmp/www/frontend-release/$f.new" "$tmp/www/frontend-release/$f"
  done
}

GOOD_COLOUR=FF00FF
BROKEN_COLOUR=00FFFF
# The sign-in page's heading, drawn only by the started page.
SIGN_IN_TEXT="登录 QUENLARK，开启专属加速"
make_release 1 "$GOOD_COLOUR" good
make_release 2 "$BROKEN_COLOUR" broken

# --- helpers ---------------------------------------------------------------------------------

gone() { ! kill -0 "$1" 2>/dev/null; }
# The colour of the window's pixel inside the marker bar, as 6 hex digits.
bar_colour() {
  grab "$(main_ids | head -n1)" "$tmp/window.png"
  convert "$tmp/window.png" -format '%[hex:u.p{187,730}]' info: | cut -c1-6
}
bar_is() { [ "$(bar_colour)" = "$1" ]; }
# Something is drawn: a blank window has no contrast.
page_drawn() {
  grab "$(main_ids | head -n1)" "$tmp/window.png"
  [ "$(convert "$tmp/window.png" -colorspace gray -format '%[fx:standard_deviation>0.05]' info:)" = 1 ]
}

state_file() { echo "$XDG_CONFIG_HOME"/Quenlark/frontend-updates/v2/*/state.json; }
# The stored state holds every key of the JSON object $1 with that value.
state_has() {
  python3 - "$(state_file)" "$1" <<'PY' 2>/dev/null
import json, sys
state, want = json.load(open(sys.argv[1])), json.loads(sys.argv[2])
sys.exit(0 if all(state.get(k) == v for k, v in want.items()) else 1)
PY
}
# Lines of the origin's log for a path answered 200.
fetches() { grep -c "^GET /frontend-release/$1 200" "$tmp/origin.log" || true; }
fetched_at_least() { [ "$(fetches "$1")" -ge "$2" ]; }

START=0
start_shell() {
  START=$((START + 1))
  "$desktop" >"$tmp/shell-$START.log" 2>&1 &
  SHELL_PID=$!
}

wait_for_window() {
  wait_for "the main window of start $START" 60 main_shown ||
    { shot "start-$START"; fail "start $START showed no main window"; }
}

# SIGTERM quits as the tray does; the shell must end by itself, with status 0.
stop_shell() {
  kill -TERM "$SHELL_PID"
  local rc=0
  wait_for "the shell of start $START to end" 30 gone "$SHELL_PID" ||
    { kill -9 "$SHELL_PID"; fail "start $START did not end on SIGTERM"; }
  wait "$SHELL_PID" || rc=$?
  SHELL_PID=
  [ "$rc" -eq 0 ] || fail "start $START ended with status $rc"
}

# --- tests -----------------------------------------------------------------------------------

test_only_the_test_shell_trusts_the_test_key() {
  local key
  key=$("$maker" public-key --key "$signing_key")
  [ "${#key}" = 512 ] || fail "the test key's public half is ${#key} characters"
  grep -qF "$key" "$desktop" || fail "the test shell does not carry the test key"
  ! grep -qF "$key" "$shipped" || fail "the shipped shell carries the test key"
}

# The page switches to a downloaded release by itself while the user has not touched it yet; a
# click on an empty spot of the page keeps it on the page it has, so the release waits for the
# next start. The origin holds its answers until the page was touched.
hold_origin() { touch "$tmp/www/.hold"; }
# Keeps the clipboard in touched.txt once it holds something other than MARK.
clipboard_left() {
  local text
  text=$(clipboard) && [ "$text" != "$1" ] && printf '%s' "$text" >"$tmp/touched.txt"
}
# A touch before the page's script runs (the boot mark is drawn earlier) is lost. The page's own
# sign-in text on the clipboard, copied by keys sent after the click, shows that the started page
# handled them, and so noticed the touch.
page_took_touch() {
  local id mark="untouched-$RANDOM$RANDOM"
  id=$(main_ids | head -n1)
  xdotool mousemove --window "$id" 187 640 click 1
  set_clipboard "$mark" || return 1
  copy_page "$id"
  # A loaded machine can answer the copy after a second or more.
  wait_for "the page's copy" 10 clipboard_left "$mark" || return 1
  grep -qF -- "$SIGN_IN_TEXT" "$tmp/touched.txt"
}
touch_page_then_release_origin() {
  wait_for "the page to take a touch" 60 page_took_touch ||
    { shot touch; fail "the page never took a touch: $(cat "$tmp/touched.txt" 2>/dev/null)"; }
  rm -f "$tmp/www/.hold"
}

test_the_built_in_page_downloads_a_newer_release() {
  publish 1
  hold_origin
  start_shell
  wait_for_window
  wait_for "the built-in page drawn" 60 page_drawn || { shot built-in; fail "the page never drew"; }
  ! bar_is "$GOOD_COLOUR" || fail "the built-in page shows the release's marker"
  touch_page_then_release_origin
  wait_for "release 1 stored as pending" 60 state_has '{"pending":1,"highest":1,"current":null}' ||
    fail "release 1 was not stored: state $(cat "$(state_file)" 2>/dev/null)"
  [ -s "$(dirname "$(state_file)")/1.release" ] || fail "no release file for release 1"
  [ "$(fetches package.gz)" = 1 ] || fail "the package was fetched $(fetches package.gz) times"
  # The download went through the update store and was taken out of it.
  ! ls "$(dirname "$(state_file)")"/*.download >/dev/null 2>&1 || fail "a download file was left"
  ! bar_is "$GOOD_COLOUR" || fail "release 1 was served before a restart"
  publish 2
  stop_shell
}

test_a_restart_serves_and_confirms_the_release() {
  hold_origin
  start_shell
  wait_for_window
  wait_for "the marker of release 1" 60 bar_is "$GOOD_COLOUR" ||
    { shot release-1; fail "release 1's marker never showed (bar $(bar_colour))"; }
  wait_for "release 1 confirmed" 30 state_has '{"current":1,"pending":null,"attempting":null}' ||
    fail "release 1 was not confirmed: state $(cat "$(state_file)")"
  # The page's first report started this start's download of release 2.
  touch_page_then_release_origin
  wait_for "release 2 stored as pending" 60 state_has '{"pending":2,"highest":2,"current":1}' ||
    fail "release 2 was not stored: state $(cat "$(state_file)")"
  state_has '{"attempting":null}' || fail "release 2 was applied before a restart"
  stop_shell
}

test_a_release_that_never_reports_ready_is_rolled_back() {
  start_shell
  wait_for "release 2 attempted" 30 state_has '{"attempting":2}' ||
    fail "release 2 was not attempted: state $(cat "$(state_file)")"
  # The window shows release 2 while it is attempted; its page never reports ready.
  wait_for_window
  wait_for "the marker of release 2" 30 bar_is "$BROKEN_COLOUR" ||
    { shot release-2; fail "release 2 was not served (bar $(bar_colour))"; }
  wait_for "release 2 rolled back" 60 state_has \
    '{"current":1,"previous":null,"pending":null,"attempting":null,"highest":2}' ||
    { shot rollback; fail "release 2 was not rolled back: state $(cat "$(state_file)")"; }
  wait_for "the marker of release 1 again" 30 bar_is "$GOOD_COLOUR" ||
    { shot rollback; fail "release 1 was not served again (bar $(bar_colour))"; }
  # Its sequence stays the highest seen, so this start's update task does not fetch it again.
  wait_for "this start's manifest check" 30 fetched_at_least manifest.json 3 ||
    fail "the update task did not run after the rollback"
  stop_shell
  [ "$(fetches package.gz)" = 2 ] || fail "the package was fetched $(fetches package.gz) times"
}

test_the_next_start_serves_the_confirmed_release() {
  start_shell
  wait_for_window
  wait_for "the marker of release 1" 60 bar_is "$GOOD_COLOUR" ||
    { shot last-start; fail "release 1's marker never showed (bar $(bar_colour))"; }
  # The release is served as an attempt again, and its page confirms it after it drew.
  wait_for "release 1 confirmed again" 30 state_has '{"current":1,"pending":null,"attempting":null}' ||
    fail "the confirmed release changed: state $(cat "$(state_file)")"
  stop_shell
}

test_only_the_test_shell_trusts_the_test_key
test_the_built_in_page_downloads_a_newer_release
test_a_restart_serves_and_confirms_the_release
test_a_release_that_never_reports_ready_is_rolled_back
test_the_next_start_serves_the_confirmed_release
echo "PASS"
