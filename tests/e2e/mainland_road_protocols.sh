#!/usr/bin/env bash
# The mainland road through a node of every protocol and transport the proxy core speaks: the fake
# service hands out one node at a time (vless and vmess over tcp, tls, ws and ws+tls from v2ray;
# trojan over tls and ws+tls from v2ray and over tls from the trojan server; shadowsocks from
# ss-server and over ws+tls from v2ray), and a local port with no upstream of the user's own must
# carry curl's 16 MiB download through it byte for byte. A node naming a wrong password or user
# id must reach nothing.
#   mainland_road_protocols.sh <zorvnet>
set -euo pipefail

source "$(dirname "$0")/../support/engine-e2e.sh"
enter_loopback_netns "$@"

begin_engine_checks "$@"

stop_engine() {
  kill "$ENGINE" 2>/dev/null || true
  wait "$ENGINE" 2>/dev/null || true
}

# node_state <outbound JSON>: the fake service's answers with one node made of that outbound.
node_state() {
  fake_state "$(mainland_state 127.0.0.1 1 "$1" \
    '{"domains": {"whitelist": ["localhost,1000/60"], "version": 1}}')"
}

# start_on <name> <outbound JSON>: an engine of its own (own data folder and log) serving a local
# port through the node; sets PORT.
start_on() {
  node_state "$2"
  mkdir -p "$WORK/conf-$1"
  start_engine "$1" "$WORK/conf-$1"
  wait_for 30 grep -qF "[zorv] load config country=cn nodes=1" \
    "$WORK/conf-$1"/QuenlarkEngineData/logs/run_*.log ||
    fail "$1: no node list loaded"
  curl -sS --noproxy '*' "http://$API/switch_user?user_id=u1" >/dev/null
  PORT=$(curl -sS --noproxy '*' "http://$API/set_proxy" \
    -d '{"addr":"","user_name":"","password":"","protocol":"noproxy"}' |
    sed -n 's/.*"port":\([0-9]*\).*/\1/p')
  [ -n "$PORT" ] || fail "$1: no local port"
}

# outbound <protocol[:shadowsocks method]> <port> <secret> <stream settings JSON>
outbound() {
  python3 - "$@" <<'PY'
import json, sys
protocol, port, secret, stream = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
protocol, _, method = protocol.partition(":")
if protocol == "vless":
    settings = {"vnext": [{"address": "127.0.0.1", "port": port,
                           "users": [{"id": secret, "encryption": "none"}]}]}
elif protocol == "vmess":
    settings = {"vnext": [{"address": "127.0.0.1", "port": port,
                           "users": [{"id": secret, "alterId": 0, "security": "auto"}]}]}
elif protocol == "shadowsocks":
    settings = {"servers": [{"address": "127.0.0.1", "port": port, "method": method,
                             "password": secret}]}
else:
    settings = {"servers": [{"address": "127.0.0.1", "port": port, "password": secret}]}
print(json.dumps({"protocol": protocol, "settings": settings, "streamSettings": json.loads(stream)}))
PY
}

# secret_of <protocol>: the user id or password its servers know.
secret_of() {
  case $1 in
    vless | vmess) echo "$ID" ;;
    *) echo "$PASS" ;;
  esac
}

test_every_node_carries_the_download() {
  local name protocol port stream got
  while read -r name protocol port stream; do
    start_on "$name" "$(outbound "$protocol" "$port" "$(secret_of "$protocol")" "$stream")"
    got=$(curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$PORT" \
      "http://localhost:$TARGET_PORT/blob" | sha256sum | cut -d' ' -f1) ||
      fail "$name: download failed"
    [ "$got" = "$WANT" ] || fail "$name: the download differs (sha256 $got)"
    got=$(curl -sS --max-time 20 -x "http://127.0.0.1:$PORT" -p 2>"$WORK/$name.curl" \
      "http://localhost:$TARGET_PORT/index.html") ||
      fail "$name: fetch over CONNECT failed: $(cat "$WORK/$name.curl") $(tail -n 3 "$WORK/conf-$name"/QuenlarkEngineData/logs/run_*.log)"
    [ "$got" = "hello" ] || fail "$name: CONNECT fetch gave '$got'"
    stop_engine
  done <<NODES
vless-tcp vless $VLESS_TCP {"network":"tcp","security":"none"}
vless-tls vless $VLESS_TLS {"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost","alpn":["http/1.1"]}}
vless-ws vless $VLESS_WS {"network":"ws","security":"none","wsSettings":{"path":"/ws","headers":{"Host":"localhost"}}}
vless-wstls vless $VLESS_WSTLS {"network":"ws","security":"tls","tlsSettings":{"serverName":"localhost"},"wsSettings":{"path":"/ws"}}
trojan-tls trojan $TROJAN_TLS {"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost"}}
trojan-wstls trojan $TROJAN_WSTLS {"network":"ws","security":"tls","wsSettings":{"path":"/ws"}}
trojan-server trojan $TROJAN_SERVER {"network":"tcp","security":"tls","tlsSettings":{"alpn":["http/1.1"]}}
vmess-tcp vmess $VMESS_TCP {"network":"tcp","security":"none"}
vmess-tls vmess $VMESS_TLS {"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost"}}
vmess-ws vmess $VMESS_WS {"network":"ws","security":"none","wsSettings":{"path":"/ws"}}
vmess-wstls vmess $VMESS_WSTLS {"network":"ws","security":"tls","wsSettings":{"path":"/ws"}}
ss-server shadowsocks:chacha20-ietf-poly1305 $SS_SERVER {"network":"tcp","security":"none"}
ss-wstls shadowsocks:aes-128-gcm $SS_WSTLS {"network":"ws","security":"tls","wsSettings":{"path":"/ws"}}
NODES
}

test_wrong_secret_reaches_nothing() {
  local name protocol port secret stream before
  while read -r name protocol port secret stream; do
    before=$(grep -c "GET /index.html" "$WORK/target.log" || true)
    start_on "$name" "$(outbound "$protocol" "$port" "$secret" "$stream")"
    if curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$PORT" \
      "http://localhost:$TARGET_PORT/index.html" >/dev/null 2>&1; then
      fail "$name: a fetch succeeded with a wrong secret"
    fi
    [ "$(grep -c "GET /index.html" "$WORK/target.log" || true)" = "$before" ] ||
      fail "$name: a request with a wrong secret reached the target"
    stop_engine
  done <<NODES
wrong-trojan trojan $TROJAN_TLS wrong-$PASS {"security":"tls"}
wrong-vmess vmess $VMESS_TCP $(python3 -c 'import uuid; print(uuid.uuid4())') {"security":"none"}
wrong-ss shadowsocks:chacha20-ietf-poly1305 $SS_SERVER wrong-$PASS {"security":"none"}
NODES
}

TARGET_PORT=$(free_port)
mkdir -p "$WORK/site"
echo "hello" > "$WORK/site/index.html"
head -c $((16 * 1024 * 1024)) /dev/urandom > "$WORK/site/blob"
WANT=$(sha256sum "$WORK/site/blob" | cut -d' ' -f1)
python3 -m http.server "$TARGET_PORT" --bind 127.0.0.1 --directory "$WORK/site" \
  >"$WORK/target.log" 2>&1 &
PIDS+=($!)
wait_for 60 curl -s -o /dev/null "http://127.0.0.1:$TARGET_PORT/" || fail "target did not start"

start_control_peers "$WORK/peers"
CA="$WORK/peers/ca"
ID=$(python3 -c 'import uuid; print(uuid.uuid4())')
PASS="e2e-$(openssl rand -hex 8)"
VLESS_TCP=$(free_port) VLESS_TLS=$(free_port) VLESS_WS=$(free_port) VLESS_WSTLS=$(free_port)
TROJAN_TLS=$(free_port) TROJAN_WSTLS=$(free_port) TROJAN_SERVER=$(free_port)
VMESS_TCP=$(free_port) VMESS_TLS=$(free_port) VMESS_WS=$(free_port) VMESS_WSTLS=$(free_port)
SS_SERVER=$(free_port) SS_WSTLS=$(free_port)
python3 - "$CA" "$ID" "$PASS" "$VLESS_TCP" "$VLESS_TLS" "$VLESS_WS" "$VLESS_WSTLS" "$TROJAN_TLS" \
  "$TROJAN_WSTLS" "$VMESS_TCP" "$VMESS_TLS" "$VMESS_WS" "$VMESS_WSTLS" "$SS_WSTLS" \
  > "$WORK/v2ray.json" <<'PY'
import json, sys
ca, uid, password = sys.argv[1:4]
ports = [int(p) for p in sys.argv[4:]]
tls = {"certificates": [{"certificateFile": ca + "/server.pem", "keyFile": ca + "/server.key"}]}
def stream(ws, secure):
    s = {"network": "ws" if ws else "tcp", "security": "tls" if secure else "none"}
    if secure: s["tlsSettings"] = tls
    if ws: s["wsSettings"] = {"path": "/ws"}
    return s
vless = {"clients": [{"id": uid}], "decryption": "none"}
trojan = {"clients": [{"password": password}]}
vmess = {"clients": [{"id": uid, "alterId": 0}]}
ss = {"method": "aes-128-gcm", "password": password, "network": "tcp,udp"}
shapes = [("vless", vless, False, False), ("vless", vless, False, True), ("vless", vless, True, False),
          ("vless", vless, True, True), ("trojan", trojan, False, True), ("trojan", trojan, True, True),
          ("vmess", vmess, False, False), ("vmess", vmess, False, True), ("vmess", vmess, True, False),
          ("vmess", vmess, True, True), ("shadowsocks", ss, True, True)]
inbounds = [{"listen": "127.0.0.1", "port": port, "protocol": p, "settings": s,
             "streamSettings": stream(ws, secure)}
            for port, (p, s, ws, secure) in zip(ports, shapes)]
print(json.dumps({"log": {"loglevel": "none"}, "inbounds": inbounds,
                  "outbounds": [{"protocol": "freedom"}]}))
PY
v2ray -config "$WORK/v2ray.json" >"$WORK/v2ray.log" 2>&1 &
PIDS+=($!)
python3 - "$CA" "$PASS" "$TROJAN_SERVER" "$(free_port)" > "$WORK/trojan.json" <<'PY'
import json, sys
ca, password, port, fallback = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
print(json.dumps({"run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
                  "remote_addr": "127.0.0.1", "remote_port": fallback, "password": [password],
                  "log_level": 3, "ssl": {"cert": ca + "/server.pem", "key": ca + "/server.key",
                                          "alpn": ["http/1.1"]}}))
PY
trojan -c "$WORK/trojan.json" >"$WORK/trojan.log" 2>&1 &
PIDS+=($!)
python3 - "$PASS" "$SS_SERVER" > "$WORK/ss.json" <<'PY'
import json, sys
print(json.dumps({"server": "127.0.0.1", "server_port": int(sys.argv[2]), "password": sys.argv[1],
                  "method": "chacha20-ietf-poly1305", "mode": "tcp_and_udp", "timeout": 60}))
PY
ss-server -c "$WORK/ss.json" >"$WORK/ss.log" 2>&1 &
PIDS+=($!)
for p in "$VLESS_TCP" "$VLESS_TLS" "$VLESS_WS" "$VLESS_WSTLS" "$TROJAN_TLS" "$TROJAN_WSTLS" \
  "$TROJAN_SERVER" "$VMESS_TCP" "$VMESS_TLS" "$VMESS_WS" "$VMESS_WSTLS" "$SS_SERVER" "$SS_WSTLS"; do
  wait_for 60 python3 -c "import socket; socket.create_connection(('127.0.0.1', $p))" ||
    fail "a node server did not start on $p"
done

test_every_node_carries_the_download
test_wrong_secret_reaches_nothing
grep -rq -- "$PASS" "$WORK"/conf-*/QuenlarkEngineData/logs && fail "the node password reached the log"
grep -rq -- "$ID" "$WORK"/conf-*/QuenlarkEngineData/logs && fail "the node user id reached the log"

end_engine_checks "mainland road protocols"
