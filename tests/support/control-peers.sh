# Sourced by end-to-end scripts: starts the control plane's peers on loopback and points the
# engine's settings at them.
#
#   source tests/support/control-peers.sh
#   start_control_peers "$workdir"    # test CA, dnsmasq, fake servers; exports ZORVNET_*
#   fake_state '{"geo":{"geo1":{"body":{"country_code":"US"}}}}'
#   fake_state "$(mainland_state 127.0.0.1 1080)"   # a "CN" exit and one SOCKS node
#   fake_log                          # JSON array of every request the fake servers got
#   dns_queries remote.test           # A queries dnsmasq logged for a name
#   stop_control_peers
#
# Host names (remote.test, exit.test, geo1.test to geo5.test) resolve to 127.0.0.1 through
# dnsmasq only, so the engine's own DNS path is what reaches them. The API key is made here.

CONTROL_PEERS_DIR=""
CONTROL_PEERS_PIDS=()

_peers_wait() {  # _peers_wait <what> <command...>: polls until the command succeeds
  local what=$1; shift
  for _ in $(seq 1 500); do
    if "$@"; then return 0; fi
    sleep 0.02
  done
  echo "FAIL: $what did not become ready" >&2
  return 1
}

_dnsmasq_settled() {  # started, or ended
  grep -q started "$2" 2>/dev/null || ! kill -0 "$1" 2>/dev/null
}

start_control_peers() {
  local root support
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  support="$root/tests/support"
  CONTROL_PEERS_DIR=$1
  mkdir -p "$CONTROL_PEERS_DIR"
  "$support/make-test-ca" "$CONTROL_PEERS_DIR/ca"
  openssl rand -hex 16 > "$CONTROL_PEERS_DIR/api-key"

  local dnsport attempt
  # Another process may take the chosen port first; dnsmasq then ends and a new port is tried.
  for attempt in 1 2 3 4 5; do
    dnsport=$("$support/free-port")
    : > "$CONTROL_PEERS_DIR/dnsmasq.log"
    dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root --pid-file= \
      --bind-interfaces --listen-address=127.0.0.1 --port="$dnsport" --log-queries \
      --log-facility="$CONTROL_PEERS_DIR/dnsmasq.log" \
      --address=/remote.test/127.0.0.1 --address=/exit.test/127.0.0.1 \
      --address=/geo1.test/127.0.0.1 --address=/geo2.test/127.0.0.1 \
      --address=/geo3.test/127.0.0.1 --address=/geo4.test/127.0.0.1 \
      --address=/geo5.test/127.0.0.1 2>/dev/null &
    local pid=$!
    _peers_wait dnsmasq _dnsmasq_settled "$pid" "$CONTROL_PEERS_DIR/dnsmasq.log"
    if kill -0 "$pid" 2>/dev/null && grep -q started "$CONTROL_PEERS_DIR/dnsmasq.log"; then
      CONTROL_PEERS_PIDS+=("$pid")
      break
    fi
    wait "$pid" 2>/dev/null || true
    [ "$attempt" = 5 ] && { echo "FAIL: dnsmasq did not start" >&2; return 1; }
  done

  node "$support/fake-control-servers.js" --cert "$CONTROL_PEERS_DIR/ca/server.pem" \
    --key "$CONTROL_PEERS_DIR/ca/server.key" --api-key-file "$CONTROL_PEERS_DIR/api-key" \
    > "$CONTROL_PEERS_DIR/servers.json" &
  CONTROL_PEERS_PIDS+=($!)
  _peers_wait "fake control servers" grep -q ready "$CONTROL_PEERS_DIR/servers.json"

  local ready
  ready=$(head -n1 "$CONTROL_PEERS_DIR/servers.json")
  _port() { python3 -c "import json,sys; print(json.loads(sys.argv[1])$2)" "$ready"; }
  CONTROL_PEERS_CONTROL=$(_port '' '["control"]')
  export ZORVNET_REMOTE_API_KEY ZORVNET_REMOTE_CONFIG_ORIGIN ZORVNET_EXIT_COUNTRY_ENDPOINT \
    ZORVNET_COUNTRY_LOOKUP_ENDPOINTS ZORVNET_CONTROL_RESOLVERS ZORVNET_EXTRA_CA_FILE
  ZORVNET_REMOTE_API_KEY=$(cat "$CONTROL_PEERS_DIR/api-key")
  ZORVNET_REMOTE_CONFIG_ORIGIN="https://remote.test:$(_port '' '["ports"]["remote"]')"
  ZORVNET_EXIT_COUNTRY_ENDPOINT="https://exit.test:$(_port '' '["ports"]["exit"]')/ip.json"
  ZORVNET_COUNTRY_LOOKUP_ENDPOINTS="https://geo1.test:$(_port '' '["ports"]["geo1"]')/ip.json"
  ZORVNET_COUNTRY_LOOKUP_ENDPOINTS+=",https://geo2.test:$(_port '' '["ports"]["geo2"]')/json"
  ZORVNET_COUNTRY_LOOKUP_ENDPOINTS+=",https://geo3.test:$(_port '' '["ports"]["geo3"]')/"
  ZORVNET_COUNTRY_LOOKUP_ENDPOINTS+=",https://geo4.test:$(_port '' '["ports"]["geo4"]')/"
  ZORVNET_COUNTRY_LOOKUP_ENDPOINTS+=",https://geo5.test:$(_port '' '["ports"]["geo5"]')/json"
  ZORVNET_CONTROL_RESOLVERS="127.0.0.1:$dnsport"
  ZORVNET_EXTRA_CA_FILE="$CONTROL_PEERS_DIR/ca/ca.pem"
}

# mainland_state <node host> <node port> [outbound keys] [state keys]: the fake service's answers
# for the mainland: "CN" from the exit and every geolocation lookup, and one node whose "proxy"
# outbound is the SOCKS5 server given. The optional JSON objects add keys to that outbound and to
# the state.
mainland_state() {
  python3 - "$1" "$2" "${3:-}" "${4:-}" <<'PY'
import json, sys
host, port, outbound, more = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
proxy = {"protocol": "socks", "tag": "proxy",
         "settings": {"servers": [{"address": host, "port": port}]}}
if outbound:
    proxy.update(json.loads(outbound))
node = json.dumps({"outbounds": [{"protocol": "freedom", "tag": "direct"}, proxy]})
cn = {"body": {"country_code": "CN"}}
state = {
  "exit": cn,
  "geo": {g: cn for g in ["geo1", "geo2", "geo3", "geo4", "geo5"]},
  "nodes": {"rows": [{"id": 1, "status": "active", "config": node}]},
}
if more:
    state.update(json.loads(more))
print(json.dumps(state))
PY
}

fake_state() { curl -sf --noproxy '*' -X POST --data "$1" "http://127.0.0.1:$CONTROL_PEERS_CONTROL/state" >/dev/null; }
fake_log() { curl -sf --noproxy '*' "http://127.0.0.1:$CONTROL_PEERS_CONTROL/log"; }
dns_queries() { grep -c "query\[A\] $1 " "$CONTROL_PEERS_DIR/dnsmasq.log" || true; }

stop_control_peers() {
  local pid
  for pid in "${CONTROL_PEERS_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  CONTROL_PEERS_PIDS=()
}
