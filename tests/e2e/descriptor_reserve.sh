#!/usr/bin/env bash
# Idle clients of a local port, from another account, must not take the descriptors the engine
# needs for its control API and the connections it already relays: at a small descriptor limit
# the port stops accepting short of it, says so once, and accepts again once they leave. So it
# does where the engine's own local ports already hold most of the limit, and where ports start
# while the clients hold the table.
#   descriptor_reserve.sh <zorvnet>
set -euo pipefail

source "$(dirname "$0")/../support/engine-e2e.sh"
enter_loopback_netns "$@"

begin_engine_checks "$@"

LIMIT=96      # the engine alone holds about 40 with eight data threads
MANY_LIMIT=256
IDLE=700 # more than either limit: without a reserve they take every descriptor

STOPPED="[proxy] descriptors running low, local ports stop accepting"
RESUMED="[proxy] descriptors freed, local ports accept again"

# The connections the listener has completed but the engine has not accepted.
backlog() { ss -Hltn "sport = :$PORT" | awk '{print $2}'; }
backlog_filled() { [ "$(backlog)" -gt 0 ]; }
engine_fds() { find "/proc/$ENGINE/fd" -mindepth 1 | wc -l; }

# relay_client: one SOCKS5 connection through the port to the echo server, checked at once, then
# again when a line arrives on standard input.
relay_client() {
  cat >"$WORK/relay.py" <<'PY'
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", int(sys.argv[2])))
assert s.recv(10)[:2] == b"\x05\x00"
def echo(word):
    s.sendall(word + b"\n")
    got = b""
    while not got.endswith(b"\n"):
        b = s.recv(64)
        if not b:
            break
        got += b
    return got.strip().decode()
print(echo(b"before"))
sys.stdin.readline()
print(echo(b"after"))
PY
  python3 -u "$WORK/relay.py" "$PORT" "$ECHO_PORT"
}

# idle_clients <count>: connects that many clients that send nothing, then stays until killed
# (run in the background: the process killed is the one holding them).
idle_clients() {
  local as=(python3)
  # Another account, where the test may become one; the system's python, which that one can run.
  if [ "$(id -u)" = 0 ] && [ -x /usr/bin/python3 ]; then
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3)
  fi
  exec "${as[@]}" -u -c '
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]
print("connected", flush=True)
time.sleep(3600)
' "$PORT" "$1"
}

# flood: idle clients connect to the port until it stops accepting; their process is FLOOD.
flood() {
  idle_clients "$IDLE" >"$WORK/idle.out" 2>&1 &
  FLOOD=$!
  PIDS+=("$FLOOD")
  wait_for 60 grep -qx connected "$WORK/idle.out" || fail "idle clients: $(cat "$WORK/idle.out")"
  wait_for 30 log_has "$STOPPED" || fail "the port did not stop accepting"
  # The port stopped short of the limit: the rest of the idle clients wait unaccepted.
  wait_for 30 backlog_filled || fail "every idle client was accepted"
}

# end_flood: the idle clients leave, and the port accepts and serves again.
end_flood() {
  kill "$FLOOD"
  wait "$FLOOD" 2>/dev/null || true
  wait_for 60 log_has "$RESUMED" ||
    fail "the port did not accept again; the engine holds $(engine_fds) descriptors"
  local got
  got=$(curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$PORT" "http://127.0.0.1:$TARGET_PORT/") ||
    fail "fetch after the idle clients left failed"
  [ "$got" = "hello after the flood" ] || fail "fetch gave '$got'"
}

test_idle_clients_leave_the_reserve() {
  mkfifo "$WORK/relay.in"
  relay_client <"$WORK/relay.in" >"$WORK/relay.out" 2>&1 &
  local relay=$!
  exec 3>"$WORK/relay.in"
  wait_for 30 grep -qx before "$WORK/relay.out" || fail "no relayed connection: $(cat "$WORK/relay.out")"

  flood
  local open
  open=$(engine_fds)
  [ "$open" -lt "$LIMIT" ] || fail "the engine holds $open descriptors of $LIMIT"

  curl -sS --noproxy '*' --max-time 10 "http://$API/traffic_stats" | grep -q '"code":0' ||
    fail "the control API did not answer its user"
  echo go >&3
  exec 3>&-
  wait "$relay" || fail "relay client: $(cat "$WORK/relay.out")"
  grep -qx after "$WORK/relay.out" || fail "the relayed connection stopped: $(cat "$WORK/relay.out")"
  [ "$(log_count "$STOPPED")" = 1 ] || fail "want one line saying the port stopped: $(engine_log | tail -n 5)"

  end_flood
  [ "$(log_count "$STOPPED")" = 1 ] || fail "the port stopped again"
}

# start_limited_engine <name> <limit>: an engine under that descriptor limit, with the user's
# port to microsocks in PORT.
start_limited_engine() {
  start_engine "$1" "$WORK/conf" prlimit --nofile="$2:$2"
  wait_for 30 log_has "overseas network" || fail "engine did not take the overseas policy"
  curl -sS --noproxy '*' "http://$API/switch_user?user_id=u1" >/dev/null
  PORT=$(add_port "127.0.0.1:$SOCKS_PORT")
  [ -n "$PORT" ] || { echo "FAIL: no local port" >&2; exit 1; }
}

# add_port <upstream> [curl options...]: the local port set up for that upstream.
add_port() {
  curl -sS --noproxy '*' "${@:2}" "http://$API/set_proxy" \
    -d "{\"addr\":\"$1\",\"protocol\":\"socks5\"}" | sed -n 's/.*"port":\([0-9]*\).*/\1/p'
}

# With a port for each of many upstreams the engine's own descriptors come close to where the
# ports stop: once the idle clients leave, what is left must still be below the line at which
# they accept again.
test_many_ports_accept_again() {
  local n=0
  while [ "$(engine_fds)" -lt $((MANY_LIMIT * 2 / 3)) ]; do
    n=$((n + 1))
    [ -n "$(add_port "127.0.0.$((n + 1)):1080")" ] || { fail "port $n did not start"; return; }
  done
  local own
  own=$(engine_fds)
  echo "the engine holds $own descriptors with $((n + 1)) local ports" >&2

  flood
  end_flood
}

# greets <port>: the port accepts and answers a SOCKS5 greeting.
greets() {
  python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"\x05\x01\x00")
sys.exit(s.recv(2) != b"\x05\x00")
' "$1"
}

# Ports started while idle clients hold most of the table: what they hold is no descriptor of the
# engine's own, so the reserve keeps its size, the control API answers throughout, and every port
# accepts once the clients leave.
test_ports_start_while_clients_hold_the_table() {
  flood
  local n port added=()
  for n in 1 2 3 4 5 6; do
    port=$(add_port "127.0.0.$((n + 1)):1080" --max-time 1) || true
    [ -n "$port" ] || { fail "port $n did not start within 1 s"; break; }
    added+=("$port")
    # About 2 s: long enough for a count to wake the stopped port and for it to fill what it frees.
    for _ in 1 2 3 4 5 6 7 8; do
      curl -sS --noproxy '*' --max-time 1 "http://$API/traffic_stats" | grep -q '"code":0' ||
        { fail "no answer within 1 s after port $n started"; break 2; }
      [ "$(engine_fds)" -lt "$LIMIT" ] || { fail "the engine reached its limit after port $n"; break 2; }
      sleep 0.25
    done
  done

  end_flood
  for port in "${added[@]}"; do
    greets "$port" || fail "port $port did not accept once the clients left"
  done
}

TARGET_PORT=$(free_port)
mkdir -p "$WORK/site"
echo "hello after the flood" > "$WORK/site/index.html"
python3 -m http.server "$TARGET_PORT" --bind 127.0.0.1 --directory "$WORK/site" >/dev/null 2>&1 &
PIDS+=($!)
ECHO_PORT=$(free_port)
socat "TCP-LISTEN:$ECHO_PORT,bind=127.0.0.1,reuseaddr,fork" EXEC:cat &
PIDS+=($!)
SOCKS_PORT=$(free_port)
microsocks -i 127.0.0.1 -p "$SOCKS_PORT" >/dev/null 2>&1 &
PIDS+=($!)
wait_for 60 curl -s -o /dev/null "http://127.0.0.1:$TARGET_PORT/" || fail "target did not start"

start_control_peers "$WORK/peers"
fake_state '{"geo":{"geo1":{"body":{"country_code":"US"}},"geo2":{"body":{"country_code":"US"}},"geo3":{"body":{"country_code":"US"}},"geo4":{"body":{"country_code":"US"}},"geo5":{"body":{"country_code":"US"}}}}'
wait_for 60 python3 -c "import socket; socket.create_connection(('127.0.0.1', $ECHO_PORT))" ||
  fail "echo server did not start"

start_limited_engine small "$LIMIT"
test_idle_clients_leave_the_reserve

# A second engine, logging afresh.
kill "$ENGINE"
wait "$ENGINE" 2>/dev/null || true
mv "$WORK/conf" "$WORK/conf-small"
start_limited_engine many "$MANY_LIMIT"
test_many_ports_accept_again

kill "$ENGINE"
wait "$ENGINE" 2>/dev/null || true
mv "$WORK/conf" "$WORK/conf-many"
start_limited_engine starts "$LIMIT"
test_ports_start_while_clients_hold_the_table

end_engine_checks "descriptor reserve"
