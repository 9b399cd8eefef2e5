#!/usr/bin/env bash
# Runs a command on an X display of its own (Xvfb with icewm) and answers its status.
# Usage: dbus-run-session -- bash with_x_session.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=x_session.sh
source "$here/x_session.sh"
tmp=$(mktemp -d)
trap 'stop_x_session; rm -rf "$tmp"' EXIT
trap 'exit 1' TERM INT
mkdir -p "$tmp/home"
start_x_session "$tmp"
"$@"
