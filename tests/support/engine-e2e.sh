# Sourced by end-to-end scripts that run the real engine.
#
#   source tests/support/engine-e2e.sh
#   enter_loopback_netns "$@"   # re-runs the script inside a network namespace with only loopback
#   start_engine first          # needs BIN, WORK, PIDS; sets ENGINE and API
#
# Scripts that drive the engine against the control peers start with
# `begin_engine_checks "$@"`, count failed checks with `fail` and end with
# `end_engine_checks <name>`.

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

FREE_PORT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/free-port
free_port() { "$FREE_PORT" "${WORK:?}/given-ports"; }

# start_engine <name> [conf folder [launcher...]]: starts the engine on $WORK/conf (or the given
# folder), through the launcher when one is given; sets ENGINE and API (its control address).
start_engine() {
  XDG_CONFIG_HOME="${2:-$WORK/conf}" "${@:3}" "$BIN" >"$WORK/$1.out" 2>"$WORK/$1.err" &
  ENGINE=$!
  PIDS+=("$ENGINE")
  wait_for 30 grep -q '^local_http_port=' "$WORK/$1.err" || {
    echo "FAIL: engine announced no control port: $(cat "$WORK/$1.err")" >&2
    exit 1
  }
  API="127.0.0.1:$(sed -n 's/^local_http_port=//p' "$WORK/$1.err" | head -n1)"
}

# engine_log: what the engine on $WORK/conf has logged; log_count <text> counts the lines holding
# the text and log_has <text> says whether there is one. Counting reads the whole log: `grep -q`
# would leave early and, under pipefail, fail a log too long for the pipe when the line is there.
engine_log() { cat "$WORK"/conf/QuenlarkEngineData/logs/run_*.log 2>/dev/null; }
log_count() { engine_log | grep -cF -- "$1" || true; }
log_has() { [ "$(log_count "$1")" -gt 0 ]; }

# begin_engine_checks <zorvnet>: sets BIN, ROOT, WORK, FAILS and PIDS, loads the control peers and
# stops everything on exit.
begin_engine_checks() {
  BIN=$(realpath "$1")
  ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  WORK=$(mktemp -d)
  FAILS=0
  PIDS=()
  # shellcheck source=control-peers.sh
  source "$ROOT/tests/support/control-peers.sh"
  trap stop_engine_checks EXIT
}

# stop_engine_checks [status]: the exit trap. A failed run shows what the engines printed on
# standard error (a sanitizer's report among it); a command that failed under `set -e` would
# otherwise end the script without a word.
stop_engine_checks() {
  local status=${1:-$?}
  if [ "$status" != 0 ] || [ "${FAILS:-0}" != 0 ]; then
    [ "$status" != 0 ] && echo "FAIL: the script ended with status $status" >&2
    tail -n 40 "$WORK"/*.err >&2 2>/dev/null || true
  fi
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_control_peers 2>/dev/null || true
  rm -rf "$WORK"
}

# fail <text>: counts a failed check, named after the calling function and the test it serves.
# A script may define on_fail to show, at that moment, what later checks would push out of view.
fail() {
  local where=${FUNCNAME[1]} f
  for f in "${FUNCNAME[@]:2}"; do
    if [[ "$f" == test_* ]]; then
      where+=" (in $f)"
      break
    fi
  done
  echo "FAIL: $where: $*" >&2
  FAILS=$((FAILS + 1))
  if declare -F on_fail >/dev/null; then on_fail; fi
}

# end_engine_checks <name>: exits 1 when any check failed.
end_engine_checks() {
  if [ "$FAILS" -gt 0 ]; then
    echo "$FAILS check(s) failed"
    exit 1
  fi
  echo "$1: all checks passed"
}
