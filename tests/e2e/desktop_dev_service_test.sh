#!/usr/bin/env bash
# The dev flavour of the shell with the real page, its real native host and engine against the
# stand-in service, on an X display of its own inside a network namespace that has only
# loopback. A sign-in with a wrong password, then F8: the diagnostics window shows that request
# with the password replaced by "***", and so does the record its copy button copies. After the
# real sign-in the window holds the new account's requests only, and neither password is in a
# log or any file the product wrote. Started again on the per-application page, a scan finds the
# AI programs of desktop entries in temporary XDG data folders, and once added the page lists
# them and the native host keeps them.
# Usage: bash desktop_dev_service_test.sh path/to/quenlark_desktop_servicetest
# (its page is built for the service origin http://127.0.0.1:47080, served here).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/gui_test.sh
source "$here/lib/gui_test.sh"
in_loopback_namespace "$0" "$@"

desktop=$1
# shellcheck source=lib/service_page.sh
source "$here/lib/service_page.sh"
# shellcheck source=lib/diagnostics_window.sh
source "$here/lib/diagnostics_window.sh"

on_cleanup() { stop_demo_service; }
begin_gui_test "shot-*.png, shell*.log, *.txt, demo/"
start_demo_service "$tmp/demo" 47080
export QUENLARK_SERVICETEST_FLAVOUR=dev
WRONG_PASSWORD=wrong-$(openssl rand -hex 6)

# Two AI programs, each named by a desktop entry: one in the user's data folder, one in a data
# folder of the system list (the machine's own folders stay behind it for GTK's sake).
make_program() {
  mkdir -p "$tmp/programs"
  printf '#!/bin/sh\n' >"$tmp/programs/$1"
  chmod 755 "$tmp/programs/$1"
}
make_entry() {  # make_entry DATA_DIR FILE NAME PROGRAM
  mkdir -p "$1/applications"
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec="%s" %%U\n' "$3" "$tmp/programs/$4" \
    >"$1/applications/$2"
}
make_program claude-desktop
make_program perplexity-app
make_entry "$tmp/data" claude.desktop Claude claude-desktop
make_entry "$tmp/shared" perplexity.desktop "Perplexity" perplexity-app
export XDG_DATA_HOME="$tmp/data" XDG_DATA_DIRS="$tmp/shared:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"

start_shell() {  # start_shell LOG
  "$desktop" >"$tmp/$1" 2>&1 &
  SHELL_PID=$!
}
start_shell shell.log

# --- helpers -------------------------------------------------------------------------------

viewer_id() { devtools_ids | head -n1; }
# The page's list holds both programs, and neither the scan dialog nor the empty list shows.
page_lists_the_programs() {
  text_has "$MAIN_ID" added.txt Claude claude-desktop Perplexity perplexity-app &&
    ! grep -qF "智能扫描完成" "$tmp/added.txt" && ! grep -qF "将需要代理的应用拖到此处" "$tmp/added.txt"
}
# The box (WxH+X+Y, X from 200) of the scan dialog's "add all" button: the one thing right of
# x=200 in the primary blue while the dialog dims the page; the dialog's height follows its
# findings.
add_all_button() {
  grab "$MAIN_ID" "$tmp/window.png"
  convert "$tmp/window.png" -crop 175x740+200+0 +repage -fill black +opaque '#2563EB' \
    -fill white -opaque '#2563EB' -format '%@' info:
}
# Places on the per-application page.
SCAN_BUTTON=(297 219)
# Clicks the scan button until its dialog lists both programs. A diagnostics window that the
# page opens again while it starts may lie over the main window and take a click; the button is
# clicked again only while no dialog shows, since a click beside an open one closes it.
open_scan_dialog() {
  local attempt
  for attempt in 1 2 3; do
    focus_window "$MAIN_ID"
    click_at "${SCAN_BUTTON[@]}"
    if wait_for "the scan's findings" 30 text_has "$MAIN_ID" scan.txt Claude claude-desktop Perplexity perplexity-app; then
      return 0
    fi
    ! grep -qE "正在扫描|智能扫描完成|重新扫描|未发现" "$tmp/scan.txt" || return 1
  done
  return 1
}

# The viewer lists the sign-in request: filtered by its path, its parameter tab opened.
show_sign_in_parameters() {
  local id
  id=$(viewer_id)
  wait_for "the viewer's requests" 30 text_has "$id" viewer.txt /api/login ||
    { shot viewer; fail "the viewer does not list the sign-in request: $(head -c 600 "$tmp/viewer.txt")"; }
  # Keyboard order of the viewer: close, its three tabs, clear, the path filter; then the status
  # filter, the detail's copy button and its overview and parameter tabs.
  focus_window "$id"
  xdotool key --clearmodifiers Tab Tab Tab Tab Tab Tab
  xdotool type --delay 60 /api/login
  xdotool key --clearmodifiers Tab Tab Tab Tab space
  wait_for "the sign-in request's parameters" 20 text_has "$id" viewer.txt "body:" ||
    { shot viewer; fail "the viewer shows no parameters of the sign-in: $(head -c 800 "$tmp/viewer.txt")"; }
  # Past the response tab and the tree's root to the body's toggle (the empty query has none).
  focus_window "$id"
  xdotool key --clearmodifiers Tab Tab Tab space
  wait_for "the sign-in request's body" 20 text_has "$id" viewer.txt "password=***" ||
    { shot viewer; fail "the viewer does not show the sign-in's password as ***: $(head -c 800 "$tmp/viewer.txt")"; }
}

# --- tests ---------------------------------------------------------------------------------

test_f8_opens_the_viewer_with_a_failed_sign_in() {
  wait_for_main_window
  # The viewer opens with the page; closed, the sign-in below happens without it.
  wait_for "the diagnostics window" 60 devtools_shown || fail "the diagnostics window did not open with the page"
  close_viewer_with_f8 || { shot viewer-stays; fail "F8 in the diagnostics window did not close it"; }
  # A successful sign-in starts the records over for the new account; a refused one stays.
  wait_for "the sign-in page drawn" 60 page_drawn || { shot signin; fail "the page never drew"; }
  wait_for "the sign-in page settled" 30 window_settled || true
  # Pasted: the checks below need exactly these values in the request.
  paste_into_field "$EMAIL_Y" "$DEMO_EMAIL"
  paste_into_field "$PASSWORD_Y" "$WRONG_PASSWORD"
  set_clipboard ""
  xdotool key Return
  wait_for "the sign-in request" 20 service_saw /api/login || { shot signin; fail "the page sent no sign-in"; }

  open_viewer_with_f8 || { shot f8; fail "F8 in the main window did not open the diagnostics window"; }
  show_sign_in_parameters
  shot viewer
  grep -qF "username=${DEMO_EMAIL/@/%40}" "$tmp/viewer.txt" ||
    fail "the viewer hides more than the secrets: $(grep -m1 -F 'password=' "$tmp/viewer.txt")"
  ! grep -qF -- "$WRONG_PASSWORD" "$tmp/viewer.txt" || fail "the viewer shows the password in the clear"
}

test_copied_record_hides_the_password() {
  local id
  id=$(viewer_id)
  set_clipboard ""
  # Back from the body's toggle past the tree's root and the detail's three tabs to its copy
  # button.
  focus_window "$id"
  xdotool key --clearmodifiers shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab Return
  wait_for "the copied record" 10 sh -c 'timeout 5 xclip -o -selection clipboard | grep -qF "\"/api/login\""' ||
    { shot copy; fail "the copy button put no record on the clipboard"; }
  timeout 5 xclip -o -selection clipboard >"$tmp/copied.txt"
  grep -qF 'password=***' "$tmp/copied.txt" || fail "the copied record lacks the ***: $(head -c 600 "$tmp/copied.txt")"
  ! grep -qF -- "$WRONG_PASSWORD" "$tmp/copied.txt" || fail "the copied record holds the password in the clear"
}

test_console_hides_the_password() {
  local id
  id=$(viewer_id)
  # Back from the copy button past the status and path filters and "clear" to the console tab.
  focus_window "$id"
  xdotool key --clearmodifiers shift+Tab shift+Tab shift+Tab shift+Tab space
  wait_for "the viewer's console" 20 text_has "$id" console.txt "条日志" ||
    { shot console; fail "the console tab did not open: $(head -c 600 "$tmp/console.txt")"; }
  ! grep -qF -- "$WRONG_PASSWORD" "$tmp/console.txt" || fail "the viewer's console shows the password in the clear"
}

test_sign_in_and_the_viewer_again() {
  close_viewer_with_f8 || { shot viewer-stays; fail "F8 in the diagnostics window did not close it"; }
  sign_in_through_the_page "$DEMO_EMAIL" "$DEMO_PASSWORD"
  wait_for "the dashboard settled" 30 window_settled || true
  open_viewer_with_f8 || { shot f8; fail "F8 did not open the diagnostics window after signing in"; }
  wait_for "the signed-in account's requests" 30 text_has "$(viewer_id)" viewer-after.txt /api/users/me/info ||
    { shot viewer-after; fail "the viewer lists no request of the signed-in account: $(head -c 600 "$tmp/viewer-after.txt")"; }
  ! grep -qF -- "$DEMO_PASSWORD" "$tmp/viewer-after.txt" || fail "the viewer shows the password in the clear"
}

test_the_password_is_in_no_log_nor_stored_file() {
  local found
  local found password
  for password in "$DEMO_PASSWORD" "$WRONG_PASSWORD"; do
    found=$(grep -rlF -- "$password" "$tmp"/shell*.log "$XDG_CONFIG_HOME" "$HOME" 2>/dev/null || true)
    [ -z "$found" ] || fail "a password is in the clear in: $found"
  done
}

test_stop_the_shell() {
  local rc=0
  kill -TERM "$SHELL_PID"
  wait "$SHELL_PID" || rc=$?
  SHELL_PID=
  [ "$rc" -eq 0 ] || fail "the shell ended with $rc after SIGTERM, want 0"
  wait_for "the shell's windows to go" 30 sh -c '[ -z "$(xdotool search --onlyvisible --name QUENLARK 2>/dev/null)" ]' ||
    fail "the shell's windows stayed"
}

test_scan_finds_the_entries_and_the_page_lists_them() {
  # Signed in still: the page opens on the per-application route.
  QUENLARK_SERVICETEST_ROUTE=/applications start_shell shell-apps.log
  wait_for_main_window
  wait_for "the diagnostics window" 60 devtools_shown || fail "the diagnostics window did not open with the page"
  wait_for "the per-application page" 60 text_has "$MAIN_ID" apps.txt "一键识别 AI 应用" ||
    { shot apps; fail "the per-application page did not show: $(head -c 600 "$tmp/apps.txt")"; }
  # Out of the way of the clicks below.
  close_viewer_with_f8 || { shot viewer-stays; fail "F8 in the diagnostics window did not close it"; }
  wait_for "the per-application page settled" 30 window_settled || true
  open_scan_dialog || { shot scan; fail "the scan dialog does not list both programs: $(head -c 800 "$tmp/scan.txt")"; }
  shot scan
  focus_window "$MAIN_ID"
  local box x y w h
  box=$(add_all_button)
  [[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || fail "no add button in the scan dialog: '$box'"
  w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} x=${BASH_REMATCH[3]} y=${BASH_REMATCH[4]}
  click_at $((200 + x + w / 2)) $((y + h / 2))
  wait_for "the added programs on the page" 30 page_lists_the_programs ||
    { shot added; fail "the page does not list the added programs: $(head -c 800 "$tmp/added.txt")"; }
  shot added
  # The list belongs to the native host, which keeps it.
  local kept
  kept=$(cat "$XDG_CONFIG_HOME/Quenlark/app-proxy.json" 2>/dev/null || true)
  [[ "$kept" == *"\"$tmp/programs/claude-desktop\""* && "$kept" == *"\"$tmp/programs/perplexity-app\""* ]] ||
    fail "the native host did not keep the added programs: $kept"
}

test_f8_opens_the_viewer_with_a_failed_sign_in
test_copied_record_hides_the_password
test_console_hides_the_password
test_sign_in_and_the_viewer_again
test_the_password_is_in_no_log_nor_stored_file
test_stop_the_shell
test_scan_finds_the_entries_and_the_page_lists_them

expect_no_sanitizer_reports "$tmp"/shell*.log
echo "desktop_dev_service: ok"
