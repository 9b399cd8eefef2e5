# The diagnostics window of a dev or source build, driven with F8 the way a user does it.
# Source after gui_test.sh.

devtools_ids() { xdotool search --onlyvisible --name 'DevTools' 2>/dev/null || true; }
devtools_shown() { [ -n "$(devtools_ids)" ]; }
devtools_gone() { [ -z "$(devtools_ids)" ]; }

# Presses F8 in a window once it has the keyboard focus. Typed as real input, not sent to the
# window: a sent press whose release never arrives (the sender stopped by an X error between the
# two) makes the page take every later press of F8 for a held key, which it ignores.
press_f8() {
  focus_window "$1"
  [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] || return 1
  xdotool key --clearmodifiers F8
}

# F8 in the diagnostics window closes it. Its page binds F8 once it shows. A loaded machine may
# drop a press, so it is pressed again while that very window is still shown; the key is typed
# only while the viewer is the active window, never into the main window, where it would open
# the viewer again.
close_viewer_with_f8() {
  local id
  id=$(devtools_ids | head -n1)
  wait_for "the diagnostics page" 60 text_has "$id" viewer-page.txt F8 || return 1
  for _ in 1 2 3 4 5; do
    devtools_ids | grep -qx "$id" || return 0
    press_f8 "$id" || true
    if wait_for "the diagnostics window to close" 6 devtools_gone 2>/dev/null; then return 0; fi
  done
  devtools_gone
}

# F8 in the main window opens the diagnostics window. The main window takes the keyboard only
# once the window manager has given it back, so the key is pressed again until the window shows;
# each press gives the main window the keyboard first, and a press there with the viewer open
# only brings it forward.
open_viewer_with_f8() {
  local id
  id=$(main_ids | head -n1)
  for _ in $(seq 1 30); do
    press_f8 "$id" || true
    if wait_for "the diagnostics window" 1 devtools_shown 2>/dev/null; then return 0; fi
  done
  return 1
}
