# Helpers for gui tests: an X server of their own (Xvfb on a free display number) with a window manager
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

wm_ready() { timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }

# x_server_ready N PID: the server PID holds display N's lock and answers on it.
x_server_ready() {
  [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$1-lock")" = "$2" ] &&
    timeout 5 xprop -display ":$1" -root >/dev/null 2>&1
}

# A display number of its own, taken under the X server's lock file. Not -displayfd: with it the
# server takes no lock, so servers in network namespaces of their own all took :0 and shared
# its socket path and keymap file. -noreset: the probe is the first client to leave, and a server
# that resets then turned the window manager away.
start_x_server() {
  local dir=$1 n tries deadline
  for ((tries = 0; tries < 20; tries++)); do
    n=$((10 + RANDOM % 990))
    Xvfb ":$n" -screen 0 1280x900x24 -nolisten tcp -noreset 2>"$dir/xvfb.log" &
    XVFB_PID=$!
    deadline=$((SECONDS + 60))
    while kill -0 "$XVFB_PID" 2>/dev/null && ((SECONDS < deadline)); do
      if x_server_ready "$n" "$XVFB_PID"; then
        export DISPLAY=":$n"
        return 0
      fi
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  done
  echo "FAIL: no X server started; the last said: $(tail -n 3 "$dir/xvfb.log")" >&2
  return 1
}

start_x_session() {
  local dir=$1
  unset WAYLAND_DISPLAY
  start_x_server "$dir"
  HOME="$dir/home" icewm >"$dir/icewm.log" 2>&1 &
  ICEWM_PID=$!
  wait_for "the window manager" 60 wm_ready
}

stop_x_session() {
  [ -z "${ICEWM_PID:-}" ] || kill "$ICEWM_PID" 2>/dev/null || true
  [ -z "${XVFB_PID:-}" ] || kill "$XVFB_PID" 2>/dev/null || true
  wait "${ICEWM_PID:-}" "${XVFB_PID:-}" 2>/dev/null || true
}
