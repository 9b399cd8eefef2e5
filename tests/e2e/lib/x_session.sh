# Helpers for gui tests: an X server of their own (Xvfb on a free display) with a window manager
# that has a system tray (icewm). Source it; call start_x_session DIR, stop_x_session at the end.
# The caller runs under its own D-Bus session (dbus-run-session).
# Also what every gui test script sets up around it: fail, its own user folders, and a network
# namespace with only loopback.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# use_own_user_dirs DIR: home, configuration and runtime folders of the test's own under DIR.
# No accessibility bus: nothing reads it, and it would start one more daemon.
use_own_user_dirs() {
  mkdir -p "$1/home" "$1/config" "$1/run"
  chmod 700 "$1/run"
  export HOME="$1/home" XDG_CONFIG_HOME="$1/config" XDG_RUNTIME_DIR="$1/run" NO_AT_BRIDGE=1
  unset APPDATA
}

# in_loopback_namespace "$0" "$@": runs the calling script again in a network namespace of its
# own that has only loopback, under a D-Bus session of its own; returns only in that run.
in_loopback_namespace() {
  if [ -z "${GUI_TEST_IN_NAMESPACE:-}" ]; then
    export GUI_TEST_IN_NAMESPACE=1
    if unshare -n true 2>/dev/null; then
      exec unshare -n dbus-run-session -- bash "$@"
    fi
    exec unshare -rn dbus-run-session -- bash "$@"
  fi
  ip link set lo up
}

# wait_for WHAT SECONDS CMD...: runs CMD until it succeeds; fails naming WHAT after SECONDS.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      echo "FAIL: timed out after ${seconds}s waiting for $what" >&2
      return 1
    fi
    sleep 0.2
  done
}

wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }

start_x_session() {
  local dir=$1
  # -displayfd picks a free display number and writes it once the server accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
  XVFB_PID=$!
  wait_for "the X server" 60 test -s "$dir/display"
  export DISPLAY=":$(head -n1 "$dir/display")"
  unset WAYLAND_DISPLAY
  HOME="$dir/home" icewm >"$dir/icewm.log" 2>&1 &
  ICEWM_PID=$!
  wait_for "the window manager" 60 wm_ready
}

stop_x_session() {
  [ -z "${ICEWM_PID:-}" ] || kill "$ICEWM_PID" 2>/dev/null || true
  [ -z "${XVFB_PID:-}" ] || kill "$XVFB_PID" 2>/dev/null || true
  wait "${ICEWM_PID:-}" "${XVFB_PID:-}" 2>/dev/null || true
}
