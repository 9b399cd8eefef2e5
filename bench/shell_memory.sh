#!/usr/bin/env bash
# Memory of the desktop shell with the sign-in page open: the proportional set size (PSS) of the
# shell and its WebKit processes (web, network), with shared pages split among these processes
# only (group_pss.py), on a display of its own (Xvfb, icewm) with the stand-in native host
# beside it. Prints the figure and the target. Usage: dbus-run-session -- bash shell_memory.sh
# BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
target_mb=200
# shellcheck source=../tests/e2e/lib/x_session.sh
source "$here/../tests/e2e/lib/x_session.sh"

tmp=$(mktemp -d)
cleanup() {
  [ -z "${SHELL_PID:-}" ] || { kill -9 "$SHELL_PID"; wait "$SHELL_PID"; } 2>/dev/null || true
  stop_x_session
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/config" "$tmp/run" "$tmp/app/resources"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1
unset APPDATA
start_x_session "$tmp"

cp "$build/shell/quenlark_desktop" "$tmp/app/"
cp "$build/tools/native_host/fake_native_host" "$tmp/app/resources/QuenlarkNativeHost"
"$tmp/app/quenlark_desktop" >"$tmp/shell.log" 2>&1 &
SHELL_PID=$!

descendants() {
  local pid=$1 child
  for child in $(pgrep -P "$pid"); do
    echo "$child"
    descendants "$child"
  done
}
# "name kB" for the shell and each WebKit process; the native host is not the shell's memory.
measure() {
  local pid name group=("shell=$SHELL_PID")
  for pid in $(descendants "$SHELL_PID"); do
    name=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | awk '{print $1}')
    case "$name" in
      *WebKitWebProcess*) group+=("web=$pid") ;;
      *WebKitNetworkProcess*) group+=("network=$pid") ;;
    esac
  done
  python3 "$here/group_pss.py" "${group[@]}"
}
total_kb() { measure | awk '{s += $2} END {print s + 0}'; }
web_running() { measure | grep -q '^web '; }
wait_for "the web process" 60 web_running

# The sign-in page is up once the memory stops moving: three samples a second apart within 2 MB.
last=0 steady=0
for _ in $(seq 1 60); do
  now=$(total_kb)
  if [ $((now > last ? now - last : last - now)) -lt 2048 ]; then
    steady=$((steady + 1))
  else
    steady=0
  fi
  last=$now
  [ "$steady" -lt 3 ] || break
  sleep 1
done

measure | awk -v target="$target_mb" '
  { kb[$1] += $2; total += $2 }
  END {
    printf "shell_memory: PSS with the sign-in page open %.0f MB (shell %.0f, web %.0f, network %.0f); target < %d MB\n",
      total / 1024, kb["shell"] / 1024, kb["web"] / 1024, kb["network"] / 1024, target
  }'
