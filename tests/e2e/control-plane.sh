#!/usr/bin/env bash
# The control plane end to end: region detection, node list and both whitelists against the fake
# service, names resolved by dnsmasq through the engine's own DNS, all inside a network namespace
# that has only loopback, so a default that names an outside host fails at once.
#   control-plane.sh <vv_control_driver>
set -euo pipefail
driver=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../support/engine-e2e.sh
source "$here/../support/engine-e2e.sh"
enter_loopback_netns "$driver"

work=$(mktemp -d)
# shellcheck source=../support/control-peers.sh
source "$here/../support/control-peers.sh"
# A command that fails under `set -e` (a driver that exits with an error) would otherwise end the
# script without a word.
report_end() {
  local status=$?
  if [ "$status" != 0 ]; then
    echo "FAIL: the script ended with status $status" >&2
    tail -n 40 "$work"/*.log >&2 2>/dev/null || true
  fi
  stop_control_peers
  rm -rf "$work"
}
trap report_end EXIT
start_control_peers "$work/peers"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_line() {  # expect_line <log> <text>
  grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "log lacks: $2"; }
}

config='{"outbounds":[{"protocol":"freedom","tag":"direct"},{"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"127.0.0.1","port":9}]}}]}'
fake_state "$(python3 - "$config" <<'PY'
import json, sys
cfg = sys.argv[1]
print(json.dumps({
  "exit": {"body": {"country_code": "CN"}},
  "nodes": {"rows": [{"id": 1, "status": "active", "config": cfg},
                     {"id": 2, "status": "", "config": cfg},
                     {"id": 3, "status": "disabled", "config": cfg}]},
  "appnames": {"whitelist": "chrome.exe:browser:sign\nCode.exe:app", "version": 3},
  "domains": {"whitelist": ["*.example.com"], "version": 11},
  "geo": {"geo1": {"status": 503, "body": "busy"}, "geo2": {"body": {"country": "CN"}},
          "geo3": {"hang": True}, "geo4": {"hang": True}, "geo5": {"hang": True}},
}))
PY
)"

test_mainland_loads_nodes_and_whitelists() {
  local out=$work/mainland.log
  "$driver" > "$out" 2>&1
  expect_line "$out" "[zorv] 出口国家 CN，来自 https://geo2.test:"
  expect_line "$out" "[manager] mainland network"
  expect_line "$out" "[zorv] load config country=cn nodes=2"
  expect_line "$out" "[zorv] app name whitelist version=3 apps=2"
  expect_line "$out" "[filter] domain whitelist rules=1"
  expect_line "$out" "[filter] domain whitelist unchanged"
  if grep -qF "$ZORVNET_REMOTE_API_KEY" "$out"; then fail "the API key reached the log"; fi
  fake_log | python3 -c '
import json, sys
log = json.load(sys.stdin)
names = [e["url"] for e in log if "get-appname-whitelist" in e["url"]]
assert names == ["/api/proxy/get-appname-whitelist?appname=zorvnet",
                 "/api/proxy/get-appname-whitelist?appname=zorvnet&version=3"], names
domains = [e["url"] for e in log if "get-app-domain-whitelist" in e["url"]]
assert domains[-1].endswith("?version=11"), domains
for e in log:
    if e["site"] == "remote":
        h = e["headers"]
        assert "apikey" in [k.lower() for k in h[::2]], e
' || fail "requests to the fake service differ"
  [ "$(dns_queries remote.test)" -ge 1 ] || fail "remote.test was not resolved through dnsmasq"
}

test_overseas_skips_the_mainland_loops() {
  fake_state '{"geo":{"geo1":{"status":200,"body":{"country_code":"US"}},"geo2":{"hang":true}}}'
  local before out=$work/overseas.log
  before=$(fake_log | python3 -c 'import json,sys; print(sum("list-v2-node" in e["url"] for e in json.load(sys.stdin)))')
  "$driver" > "$out" 2>&1
  expect_line "$out" "[zorv] 出口国家 US，来自 https://geo1.test:"
  expect_line "$out" "[manager] overseas network, skip whitelist and connect upstream directly"
  local after
  after=$(fake_log | python3 -c 'import json,sys; print(sum("list-v2-node" in e["url"] for e in json.load(sys.stdin)))')
  [ "$before" = "$after" ] || fail "the node list was fetched under the overseas policy"
}

test_no_country_keeps_mainland() {
  local down='{"status":500,"body":"x","hang":false}'
  fake_state "{\"geo\":{\"geo1\":$down,\"geo2\":$down,\"geo3\":$down,\"geo4\":$down,\"geo5\":$down}}"
  local out=$work/nocountry.log
  "$driver" > "$out" 2>&1
  expect_line "$out" "[manager] detect region: 国家查询都失败: "
  expect_line "$out" ", keep mainland policy"
}

test_mainland_loads_nodes_and_whitelists
test_overseas_skips_the_mainland_loops
test_no_country_keeps_mainland
echo "control plane: ok"
