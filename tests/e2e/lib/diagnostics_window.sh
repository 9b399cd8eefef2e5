# The diagnostics window of a dev or source build, driven with F8 the way a user does it.
# Source after gui_test.sh.

devtools_ids() { xdotool search --onlyvisible --name 'DevTools' 2>/dev/null || true; }
devtools_shown() { [ -n "$(devtools_ids)" ]; }
devtools_gone() { [ -z "$(devtools_ids)" ]; }

# Presses F8 in a window once it has the keyboard focus.
press_f8() {
  focus_window "$1"
  xdotool key --window "$1" --clearmodifiers F8
}

# press_f8_until WINDOW TRIES WHAT CONDITION: presses F8 in the window until the condition holds,
# at most TRIES times a second apart. A page binds F8 only once it runs, and a window takes the
# keyboard only once the window manager has given it, so one press may not be enough.
press_f8_until() {
  local id=$1 tries=$2 what=$3 condition=$4
  for _ in $(seq 1 "$tries"); do
    press_f8 "$id" || true
    if wait_for "$what" 1 "$condition" 2>/dev/null; then return 0; fi
  done
  return 1
}

# F8 in the diagnostics window closes it.
close_viewer_with_f8() {
  press_f8_until "$(devtools_ids | head -n1)" 50 "the diagnostics window to close" devtools_gone
}

# F8 in the main window opens the diagnostics window.
open_viewer_with_f8() {
  press_f8_until "$(main_ids | head -n1)" 30 "the diagnostics window" devtools_shown
}
