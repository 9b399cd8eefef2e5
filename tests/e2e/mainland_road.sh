#!/usr/bin/env bash
# The mainland road with the real engine: the fake service names a "CN" exit, hands out one node
# (a local danted) and a domain whitelist; a local port chained to the user's SOCKS5 upstream
# (microsocks) must reach whitelisted targets through core -> danted -> microsocks and refuse the
# rest the way the local port answers refusals.
#   mainland_road.sh <zorvnet>
set -euo pipefail

source "$(dirname "$0")/../support/engine-e2e.sh"
enter_loopback_netns "$@"

begin_engine_checks "$@"

loads_seen() { [ "$(log_count '[zorv] load config country=cn nodes=1')" -ge "$1" ]; }
refusals_seen() { [ "$(log_count '[zorv] no active config rows with valid config')" -ge "$1" ]; }

stop_engine() {
  kill "$ENGINE" 2>/dev/null || true
  wait "$ENGINE" 2>/dev/null || true
}

# service_state <node outbound extra keys>: the fake service's answers for the mainland. The
# domain window is longer than the checks take on a busy machine: the first fetch is the window's
# first check, and the fourth must still fall inside it.
service_state() {
  fake_state "$(mainland_state 127.0.0.1 "$DANTE_PORT" "$1" \
    '{"domains": {"whitelist": ["localhost,3/60"], "version": 1}}')"
}

# raw <port> <python bytes literal>: sends the bytes, prints the whole answer as Python repr.
raw() {
  python3 - "$1" "$2" <<'PY'
import ast, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(ast.literal_eval(sys.argv[2]))
got = b""
while True:
    try:
        b = s.recv(65536)
    except socket.timeout:
        break
    if not b:
        break
    got += b
print(repr(got))
PY
}

# socks_reply <port> <host>: the SOCKS5 reply code for a CONNECT to host:80 without login.
socks_reply() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
host = sys.argv[2].encode()
s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + b"\x00\x50")
print(s.recv(10)[1])
PY
}

fetch() { curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$PORT" "http://localhost:$TARGET_PORT/"; }

test_whitelisted_target_takes_the_node_road() {
  local got
  got=$(fetch) || fail "fetch through the local port failed: $(engine_log | tail -n 5)"
  [ "$got" = "hello from the mainland road" ] || fail "fetch gave '$got'"
  # danted carried the core's connection to microsocks, and microsocks the one to the target.
  wait_for 30 grep -q "127.0.0.1.$SOCKS_PORT" "$WORK/danted.log" ||
    fail "danted did not carry a connection to microsocks: $(cat "$WORK/danted.log")"
  wait_for 30 grep -q "localhost:$TARGET_PORT" "$WORK/microsocks.log" ||
    fail "microsocks did not reach the target: $(cat "$WORK/microsocks.log")"
}

test_rate_limit_admits_three_in_the_window() {
  # The first test's fetch was the first admitted check of localhost.
  local got
  got=$(curl -sS --max-time 10 -x "http://127.0.0.1:$PORT" -p "http://localhost:$TARGET_PORT/") ||
    fail "second fetch (CONNECT) failed"
  [ "$got" = "hello from the mainland road" ] || fail "second fetch gave '$got'"
  got=$(fetch) || fail "third fetch failed"
  [ "$(socks_reply "$PORT" localhost)" = 2 ] || fail "the fourth check was not refused"
}

test_other_targets_are_refused() {
  local get connect
  get=$(raw "$PORT" "b'GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n'")
  [ "$(python3 -c "import sys; print(len(eval(sys.argv[1])))" "$get")" = 85 ] ||
    fail "plain GET answer is not 85 bytes: $get"
  [[ "$get" == "b'HTTP/1.1 403 "* && "$get" == *"Access Denied"* ]] || fail "plain GET gave $get"
  connect=$(raw "$PORT" "b'CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n'")
  [ "$(python3 -c "import sys; print(len(eval(sys.argv[1])))" "$connect")" = 47 ] ||
    fail "CONNECT answer is not 47 bytes: $connect"
  [[ "$connect" == "b'HTTP/1.1 403 "* ]] || fail "CONNECT gave $connect"
  [ "$(socks_reply "$PORT" blocked.test)" = 2 ] || fail "SOCKS5 CONNECT was not answered 2"
}

test_node_asking_for_tls_never_reaches_danted() {
  stop_engine
  service_state '{"streamSettings": {"network": "tcp", "security": "tls"}}'
  local before refusals
  before=$(wc -l < "$WORK/danted.log")
  refusals=$(log_count "[zorv] no active config rows with valid config")
  start_engine tls
  # The list's one node is refused, so the refresh ends without a node list.
  wait_for 30 refusals_seen "$((refusals + 1))" ||
    fail "the engine did not refuse the node list"
  # A fresh window: the engine's limiter started anew.
  if curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$PORT" \
    "http://localhost:$TARGET_PORT/" >/dev/null 2>&1; then
    fail "a fetch succeeded over a node the core cannot serve"
  fi
  wait_for 30 log_has 'load vv config: outbound "proxy": unsupported security "tls"' ||
    fail "the engine's log does not say why the node was refused"
  local after
  after=$(wc -l < "$WORK/danted.log")
  if [ "$after" != "$before" ] && sed -n "$((before + 1)),\$p" "$WORK/danted.log" | grep -q "accept"; then
    fail "a connection reached danted: $(sed -n "$((before + 1)),\$p" "$WORK/danted.log")"
  fi
}

# A node the core refuses beside one it accepts: every connection leaves through the accepted one,
# and the refusal is logged once, not on every connection.
test_refused_node_costs_no_connection() {
  stop_engine
  mainland_state 127.0.0.1 "$DANTE_PORT" "" '{"domains": {"whitelist": ["localhost"], "version": 1}}' |
    python3 -c '
import json, sys
state = json.load(sys.stdin)
good = state["nodes"]["rows"][0]
node = json.loads(good["config"])
node["outbounds"][1]["mux"] = {"enabled": True}
state["nodes"]["rows"] = [{"id": 2, "status": "active", "config": json.dumps(node)}, good]
print(json.dumps(state))' >"$WORK/two-nodes.json"
  fake_state "$(cat "$WORK/two-nodes.json")"
  local loads
  loads=$(log_count '[zorv] load config country=cn nodes=1')
  start_engine two_nodes
  # The line counts the nodes held: one of the two.
  wait_for 30 loads_seen $((loads + 1)) || fail "no two-node list loaded"
  local i failed=0
  for i in $(seq 1 10); do
    [ "$(fetch 2>&1)" = "hello from the mainland road" ] || failed=$((failed + 1))
  done
  [ "$failed" = 0 ] || fail "$failed of 10 fetches failed: $(engine_log | grep ERROR | tail -n 3)"
  [ "$(engine_log | grep -cF '[zorv] node id=2 refused: load vv config: ')" = 1 ] ||
    fail "want the refused node logged once: $(engine_log | grep -F refused)"
}

# The parent waits 30 s for the control port; a service that takes the connection and never
# answers must not keep a start from announcing it, nor must geolocation services that hang.
test_silent_service_does_not_hold_up_the_control_port() {
  stop_engine
  fake_state '{"domains":{"hang":true},"appnames":{"hang":true},"geo":{"geo1":{"hang":true},"geo2":{"hang":true},"geo3":{"hang":true},"geo4":{"hang":true},"geo5":{"hang":true}}}'
  start_engine silent
  curl -sS --noproxy '*' --max-time 5 "http://$API/traffic_stats" | grep -q '"code":0' ||
    fail "/traffic_stats did not answer after a start against a silent service"
  fake_state '{"domains":{"hang":false},"appnames":{"hang":false},"geo":{"geo1":{"hang":false},"geo2":{"hang":false},"geo3":{"hang":false},"geo4":{"hang":false},"geo5":{"hang":false}}}'
}

TARGET_PORT=$(free_port)
mkdir -p "$WORK/site"
echo "hello from the mainland road" > "$WORK/site/index.html"
python3 -m http.server "$TARGET_PORT" --bind 127.0.0.1 --directory "$WORK/site" >/dev/null 2>&1 &
PIDS+=($!)
SOCKS_PORT=$(free_port)
PASS="e2e-$(openssl rand -hex 8)"
microsocks -i 127.0.0.1 -p "$SOCKS_PORT" -u e2euser -P "$PASS" >"$WORK/microsocks.log" 2>&1 &
PIDS+=($!)
DANTE_PORT=$(free_port)
cat > "$WORK/danted.conf" <<CONF
logoutput: $WORK/danted.log
internal: 127.0.0.1 port = $DANTE_PORT
external: 127.0.0.1
socksmethod: none
clientmethod: none
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: connect
}
socks pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect
  log: connect
}
CONF
: > "$WORK/danted.log"
danted -f "$WORK/danted.conf" -p "$WORK/danted.pid" &
PIDS+=($!)
wait_for 60 curl -s -o /dev/null "http://127.0.0.1:$TARGET_PORT/" || fail "target did not start"
wait_for 60 python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $DANTE_PORT))" ||
  fail "danted did not start"

start_control_peers "$WORK/peers"
service_state ""
start_engine first
wait_for 30 log_has "[manager] mainland network" || fail "engine did not take the mainland policy"
wait_for 30 log_has "[manager] domain filter started rules=1" || fail "the domain filter did not start"
wait_for 30 log_has "[zorv] load config country=cn nodes=1" || fail "no node list loaded"

curl -sS --noproxy '*' "http://$API/switch_user?user_id=u1" >/dev/null
PORT=$(curl -sS --noproxy '*' "http://$API/set_proxy" \
  -d "{\"addr\":\"127.0.0.1:$SOCKS_PORT\",\"user_name\":\"e2euser\",\"password\":\"$PASS\",\"protocol\":\"socks5\"}" |
  sed -n 's/.*"port":\([0-9]*\).*/\1/p')
[ -n "$PORT" ] || { echo "FAIL: no local port" >&2; exit 1; }

test_whitelisted_target_takes_the_node_road
test_rate_limit_admits_three_in_the_window
test_other_targets_are_refused
test_node_asking_for_tls_never_reaches_danted
test_refused_node_costs_no_connection
test_silent_service_does_not_hold_up_the_control_port
grep -rq -- "$PASS" "$WORK/conf/QuenlarkEngineData/logs" && fail "the upstream password reached the log"

end_engine_checks "mainland road"
