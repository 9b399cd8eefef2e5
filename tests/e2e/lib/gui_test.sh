# The common start of the gui test scripts. Source it, then call begin_gui_test: it makes the
# temporary folder $tmp (the test's HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR), starts an X
# session of its own and installs the cleanup, which kills the shell ($SHELL_PID), runs the
# script's own `on_cleanup` when it has one, ends the X session and removes $tmp, or leaves it
# for inspection when the test failed. The caller runs under its own D-Bus session
# (dbus-run-session), or calls in_loopback_namespace first.

# shellcheck source=x_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"


# Ends the shell at once, if one runs.
kill_shell() {
  if [ -n "${SHELL_PID:-}" ]; then
    # A killed shell makes wait answer 137; errexit must not end the caller there.
    { kill -9 "$SHELL_PID"; wait "$SHELL_PID"; } 2>/dev/null || true
  fi
  SHELL_PID=
}

_gui_test_cleanup() {
  local rc=$?
  kill_shell
  if declare -F on_cleanup >/dev/null; then on_cleanup || true; fi
  stop_x_session
  if [ "$rc" -eq 0 ]; then
    rm -rf "$tmp"
  else
    echo "left for inspection: $tmp ($GUI_TEST_KEEPS)" >&2
  fi
}

# begin_gui_test "what $tmp holds for inspection"
begin_gui_test() {
  GUI_TEST_KEEPS=$1
  tmp=$(mktemp -d)
  trap _gui_test_cleanup EXIT
  trap 'exit 1' TERM INT
  use_own_user_dirs "$tmp"
  start_x_session "$tmp"
}

# The shell's main window.
main_ids() { xdotool search --onlyvisible --name '^QUENLARK$' 2>/dev/null || true; }
main_shown() { [ -n "$(main_ids)" ]; }

# Gives a window the keyboard focus.
focus_window() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1"
}

clipboard() { timeout 5 xclip -o -selection clipboard 2>/dev/null; }
clipboard_is() { [ "$(clipboard)" = "$1" ]; }
# Puts TEXT on the clipboard. xclip takes it from a child after it returns, so a copy made at once
# could come first and then be replaced: this waits until TEXT reads back.
set_clipboard() {
  printf '%s' "$1" | xclip -selection clipboard
  wait_for "the clipboard to hold what was put there" 10 clipboard_is "$1"
}
# Selects everything a window's page shows and copies it.
copy_page() {
  focus_window "$1"
  xdotool key --clearmodifiers ctrl+a ctrl+c
}
# The text a window's page shows, read from the clipboard.
page_text() {
  copy_page "$1"
  clipboard || true
}
# text_has WINDOW FILE TEXT...: the page's text, kept in FILE, holds every TEXT.
text_has() {
  local window=$1 file=$2 want
  shift 2
  page_text "$window" >"$tmp/$file"
  for want in "$@"; do grep -qF -- "$want" "$tmp/$file" || return 1; done
}

# grab WINDOW FILE [IMPORT OPTIONS...]: a picture of an X window (root: the screen). A look
# that takes over 10 s is given up, so a wait that polls pictures keeps its own deadline.
grab() {
  local window=$1 file=$2
  shift 2
  timeout 10 import -window "$window" "$@" "$file" 2>/dev/null
}

# shot NAME: the whole screen into $tmp/shot-NAME.png.
shot() { grab root "$tmp/shot-$1.png" || true; }

# expect_no_sanitizer_reports LOG...: fails when a sanitizer wrote into one of the logs.
expect_no_sanitizer_reports() {
  if grep -Eq 'AddressSanitizer|runtime error:' "$@"; then
    fail "the sanitizers reported: $(grep -E -m3 'AddressSanitizer|runtime error:' "$@")"
  fi
}
