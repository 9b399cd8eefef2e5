# Sourced by end-to-end scripts that run the real engine.
#
#   source tests/support/engine-e2e.sh
#   enter_loopback_netns "$@"   # re-runs the script inside a network namespace with only loopback
#   start_engine first          # needs BIN, WORK, PIDS; sets ENGINE and API

# Only loopback exists in there, so a setting left at a default that names an outside host fails
# at once instead of leaving the machine.
enter_loopback_netns() {
  if [ -z "${ZORV_IN_NETNS:-}" ]; then
    if unshare -n true 2>/dev/null; then
      exec env ZORV_IN_NETNS=1 unshare -n bash "$0" "$@"
    fi
    exec env ZORV_IN_NETNS=1 unshare -rn bash "$0" "$@"
  fi
  ip link set lo up
}

# wait_for <seconds> <command...>: polls until the command succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_engine <name>: starts the engine on $WORK/conf; sets ENGINE and API (its control address).
start_engine() {
  XDG_CONFIG_HOME="$WORK/conf" "$BIN" >"$WORK/$1.out" 2>"$WORK/$1.err" &
  ENGINE=$!
  PIDS+=("$ENGINE")
  wait_for 30 grep -q '^local_http_port=' "$WORK/$1.err" || {
    echo "FAIL: engine announced no control port: $(cat "$WORK/$1.err")" >&2
    exit 1
  }
  API="127.0.0.1:$(sed -n 's/^local_http_port=//p' "$WORK/$1.err" | head -n1)"
}
