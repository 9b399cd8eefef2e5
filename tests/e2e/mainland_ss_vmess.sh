#!/usr/bin/env bash
# The mainland road through encrypted nodes with the real engine: the fake service hands out one
# node at a time, a shadowsocks node (ss-server) or a vmess node (v2ray); a local port without
# an upstream of the user's must carry a 16 MiB download byte for byte through the node, and a
# node with a wrong secret must reach nothing. (The local port does not relay UDP; the nodes'
# UDP is checked by the core's own tests against the same servers.)
#   mainland_ss_vmess.sh <zorvnet>
set -euo pipefail

source "$(dirname "$0")/../support/engine-e2e.sh"
enter_loopback_netns "$@"

begin_engine_checks "$@"

engine_log() { cat "$WORK"/conf/QuenlarkEngineData/logs/run_*.log 2>/dev/null; }
loads_seen() { [ "$(engine_log | grep -cF '[zorv] load config country=cn nodes=1')" -ge "$1" ]; }
LOADS=0

stop_engine() {
  kill "$ENGINE" 2>/dev/null || true
  wait "$ENGINE" 2>/dev/null || true
}

# use_node <name> <outbound keys>: restarts the engine on a node list of that one node and opens
# a local port without an upstream (PORT).
use_node() {
  [ -n "${ENGINE:-}" ] && stop_engine
  fake_state "$(mainland_state 127.0.0.1 1 "$2" \
    '{"domains": {"whitelist": ["localhost", "127.0.0.1"], "version": 1}}')"
  start_engine "$1"
  LOADS=$((LOADS + 1))
  wait_for 30 loads_seen "$LOADS" || fail "$1: no node list loaded"
  curl -sS --noproxy '*' "http://$API/switch_user?user_id=u1" >/dev/null
  PORT=$(curl -sS --noproxy '*' "http://$API/set_proxy" -d '{"protocol":"noproxy"}' |
    sed -n 's/.*"port":\([0-9]*\).*/\1/p')
  [ -n "$PORT" ] || fail "$1: no local port"
}

check_node_carries_a_download() {
  local name=$1 got
  use_node "$name" "$2"
  got=$(curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$PORT" \
    "http://localhost:$TARGET_PORT/big" | sha256sum | cut -d' ' -f1) ||
    fail "$name: download failed: $(engine_log | tail -n 5)"
  [ "$got" = "$BIG_SUM" ] || fail "$name: the 16 MiB download differs (sha256 $got)"
}

check_wrong_secret_reaches_nothing() {
  local name=$1 before
  use_node "$name" "$2"
  before=$(wc -l < "$WORK/target.log")
  if curl -sS --max-time 5 --socks5-hostname "127.0.0.1:$PORT" \
    "http://localhost:$TARGET_PORT/small" >/dev/null 2>&1; then
    fail "$name: a fetch succeeded with a wrong secret"
  fi
  [ "$(wc -l < "$WORK/target.log")" = "$before" ] ||
    fail "$name: the target was reached: $(tail -n 1 "$WORK/target.log")"
}

TARGET_PORT=$(free_port)
mkdir -p "$WORK/site"
head -c $((16 << 20)) /dev/urandom > "$WORK/site/big"
echo small > "$WORK/site/small"
BIG_SUM=$(sha256sum "$WORK/site/big" | cut -d' ' -f1)
python3 -m http.server "$TARGET_PORT" --bind 127.0.0.1 --directory "$WORK/site" \
  >"$WORK/target.log" 2>&1 &
PIDS+=($!)

SS_PORT=$(free_port)
SS_PASS="ss-$(openssl rand -hex 12)"
cat > "$WORK/ss.json" <<CONF
{"server":"127.0.0.1","server_port":$SS_PORT,"password":"$SS_PASS","method":"chacha20-ietf-poly1305","mode":"tcp_and_udp","timeout":60}
CONF
ss-server -c "$WORK/ss.json" >"$WORK/ss.log" 2>&1 &
PIDS+=($!)

VM_PORT=$(free_port)
VM_ID=$(python3 -c 'import uuid; print(uuid.uuid4())')
cat > "$WORK/v2ray.json" <<CONF
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"127.0.0.1","port":$VM_PORT,"protocol":"vmess",
   "settings":{"clients":[{"id":"$VM_ID","alterId":0}]}}],
 "outbounds":[{"protocol":"freedom"}]}
CONF
v2ray -config "$WORK/v2ray.json" >"$WORK/v2ray.log" 2>&1 &
PIDS+=($!)

listening() { python3 -c "import socket; socket.create_connection(('127.0.0.1', $1))"; }
wait_for 60 curl -s -o /dev/null "http://127.0.0.1:$TARGET_PORT/small" || fail "target did not start"
wait_for 60 listening "$SS_PORT" || fail "ss-server did not start"
wait_for 60 listening "$VM_PORT" || fail "v2ray did not start"

start_control_peers "$WORK/peers"

ss_node() {
  printf '{"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":%s,"method":"chacha20-ietf-poly1305","password":"%s"}]}}' \
    "$SS_PORT" "$1"
}
vmess_node() {
  printf '{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":%s,"users":[{"id":"%s","alterId":0,"security":"%s"}]}]}}' \
    "$VM_PORT" "$1" "$2"
}

check_node_carries_a_download shadowsocks "$(ss_node "$SS_PASS")"
check_node_carries_a_download vmess "$(vmess_node "$VM_ID" auto)"
check_wrong_secret_reaches_nothing shadowsocks-wrong "$(ss_node "not-$SS_PASS")"
check_wrong_secret_reaches_nothing vmess-wrong \
  "$(vmess_node "$(python3 -c 'import uuid; print(uuid.uuid4())')" aes-128-gcm)"
for secret in "$SS_PASS" "$VM_ID"; do
  grep -rq -- "$secret" "$WORK/conf/QuenlarkEngineData/logs" && fail "a node's secret reached the log"
done

end_engine_checks "mainland road through shadowsocks and vmess nodes"
