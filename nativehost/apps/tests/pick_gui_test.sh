#!/usr/bin/env bash
# "applications:pick" on a real display: the chooser opens, and closing it answers null, again
# and again.
# Usage: dbus-run-session -- bash pick_gui_test.sh path/to/QuenlarkNativeHost <source root>
set -euo pipefail
host=$1
root=$2
# shellcheck source=../../../tests/e2e/lib/x_session.sh
source "$root/tests/e2e/lib/x_session.sh"

tmp=$(mktemp -d)
cleanup() {
  [ -z "${HOST_PID:-}" ] || kill "$HOST_PID" 2>/dev/null || true
  stop_x_session
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$tmp/home" "$tmp/config"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" NO_AT_BRIDGE=1 GTK_A11Y=none
unset APPDATA
start_x_session "$tmp"

coproc HOST { exec "$host" --validation "$tmp/validation" 2>"$tmp/host.log"; }
HOST_PID=$HOST_PID

# pick ID KEYS...: asks for a pick, answers the chooser with xdotool, prints the reply line.
pick() {
  local id=$1
  shift
  printf '{"args":[],"channel":"applications:pick","id":%d,"protocolVersion":1}\n' "$id" >&"${HOST[1]}"
  local window
  window=$(xdotool search --sync --onlyvisible --name '^Choose an application$' | head -n1)
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  "$@"
  local line
  read -r -t 20 line <&"${HOST[0]}" || fail "no reply to pick $id"
  echo "$line"
}

cancel() { xdotool key Escape; }

test_escape_answers_null() {
  local reply
  reply=$(pick "$1" cancel)
  [ "$(jq -c .data <<<"$reply")" = null ] || fail "cancelled pick answered $reply"
  [ "$(jq .ok <<<"$reply")" = true ] || fail "cancelled pick failed: $reply"
}

chooser_gone() { ! xdotool search --onlyvisible --name '^Choose an application$'; }

# A chooser nobody answers closes by itself before the shell gives up on the request, answers
# null, and leaves the next pick free.
test_unanswered_chooser_closes() {
  kill "$HOST_PID" 2>/dev/null || true
  wait "$HOST_PID" 2>/dev/null || true
  coproc HOST { QUENLARK_PICK_LIMIT_SECONDS=2 exec "$host" --validation "$tmp/validation" 2>>"$tmp/host.log"; }
  HOST_PID=$HOST_PID
  local id line
  for id in 3 4; do
    printf '{"args":[],"channel":"applications:pick","id":%d,"protocolVersion":1}\n' "$id" >&"${HOST[1]}"
    read -r -t 30 line <&"${HOST[0]}" || fail "an unanswered chooser never closed (pick $id)"
    [ "$(jq .ok <<<"$line")" = true ] && [ "$(jq -c .data <<<"$line")" = null ] ||
      fail "an unanswered chooser answered $line"
    # The X server unmaps the window a moment after the host answers.
    wait_for "the chooser to close after its answer (pick $id)" 5 chooser_gone ||
      fail "the chooser stayed open after its answer (pick $id)"
  done
}

test_escape_answers_null 1
test_escape_answers_null 2
test_unanswered_chooser_closes
echo "pick_gui: ok"
