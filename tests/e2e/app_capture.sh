#!/usr/bin/env bash
# Per-application capture on Linux, end to end. The script makes two network namespaces of its
# own: a client one (the engine and the client programs) and an "internet" one (dnsmasq, a
# server that answers with its peer's address, danted as the upstream), joined by a veth pair.
#   app_capture.sh <zorvnet>
set -euo pipefail

source "$(dirname "$0")/../support/engine-e2e.sh"
source "$(dirname "$0")/lib/capture_net.sh"

enter_capture_netns "$@"

begin_engine_checks "$@"

stop_everything() {
  local status=$?
  if [ "${FAILS:-0}" -gt 0 ] || [ "$status" != 0 ]; then
    echo "--- engine log tail" >&2
    tail -n 60 "$WORK"/conf/QuenlarkEngineData/logs/run_*.log >&2 2>/dev/null || true
  fi
  stop_engine_checks "$status"
  stop_internet
}
trap stop_everything EXIT

start_internet_peers() {
  start_dnsmasq

  start_server
  start_danted

}

peer_of() {  # peer_of <program> <url> [seconds]: the address the server saw
  "$WORK/bin/$1" -sS --noproxy '*' --max-time "${3:-20}" "$2" 2>&1 || true
}

expect_peer() {  # expect_peer <want> <program> <url>
  local got
  got=$(peer_of "$2" "$3")
  [ "$got" = "$1" ] || fail "$2 $3: the server saw '$got', want '$1'"
}

# lookup <name>: the address the system's resolver gives, or nothing; a lookup that gets no
# answer is the caller's check to report, not the end of the script.
lookup() {
  dig +short +time=5 +tries=2 "$1" || true
}

engine_rules() {
  {
    for t in raw mangle filter nat; do
      iptables -w -t "$t" -S
      ip6tables -w -t "$t" -S
    done
  } 2>/dev/null | grep -E 'ZORVNET|NFQUEUE' || true
}

test_listed_goes_through_upstream() {
  expect_peer "$DANTE_OUT_IP" listedcurl "http://$SERVER_IP/"
  expect_peer "$CLIENT_IP" othercurl "http://$SERVER_IP/"
  grep -q "connect" "$WORK/danted.log" || fail "danted logged no connection"
}

# A listed program's connection from the local port an unlisted one used a moment before: it is
# decided by its own program, not by what the port's last connection was. The port lies below
# the range the system hands out, so no other socket takes it meanwhile.
test_a_reused_local_port_is_decided_afresh() {
  local port=31234 prog want got deadline
  for prog in othercurl listedcurl; do
    want=$CLIENT_IP
    [ "$prog" = listedcurl ] && want=$DANTE_OUT_IP
    # The port's last connection may still be closing: where the client closed first, the port
    # stays in TIME_WAIT for 60 s and cannot be bound meanwhile.
    deadline=$((SECONDS + 70))
    while :; do
      got=$("$WORK/bin/$prog" -sS --noproxy '*' --max-time 20 --local-port "$port" \
        "http://$SERVER_IP/" 2>&1 || true)
      [[ "$got" == *"bind failed"* && "$SECONDS" -lt "$deadline" ]] || break
      sleep 0.1
    done
    [ "$got" = "$want" ] || fail "$prog from local port $port: the server saw '$got', want '$want'"
  done
}

test_names_get_fake_addresses() {
  local addr
  addr=$(lookup site.test)
  [[ "$addr" =~ ^198\.1[89]\.[0-9]+\.[0-9]+$ ]] || fail "dig site.test gave '$addr'"
  expect_peer "$CLIENT_IP" othercurl "http://site.test/"
  expect_peer "$DANTE_OUT_IP" listedcurl "http://site.test/"
}

test_isolation_cuts_unlisted_programs() {
  expect_ok /set_proxy_mode -d '{"mode":3}'
  local got
  got=$("$WORK/bin/othercurl" -sS --noproxy '*' --max-time 2 "http://$SERVER_IP/" 2>/dev/null) &&
    fail "an unlisted program reached the server in isolation ('$got')"
  expect_peer "$DANTE_OUT_IP" listedcurl "http://$SERVER_IP/"
  expect_ok /set_proxy_mode -d '{"mode":1}'
  expect_peer "$CLIENT_IP" othercurl "http://$SERVER_IP/"
}

test_udp_of_listed_programs_goes_through_upstream() {
  # Once its input ends, socat waits -t seconds for the answer (half a second unless told). The
  # first datagram waits for its owner and the upstream's association, which a loaded machine
  # can stretch past that; the test ends as soon as the answer is in.
  echo ping | timeout 20 "$WORK/bin/listedsocat" -t 20 - "UDP:$SERVER_IP:$UDP_PORT" \
    >"$WORK/udp.out" 2>&1 &
  local sender=$! got
  wait_for 20 grep -q . "$WORK/udp.out" || true
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  got=$(cat "$WORK/udp.out")
  [ "$got" = "$DANTE_OUT_IP" ] || fail "the UDP server saw '$got', want '$DANTE_OUT_IP'"
}

test_removing_an_application_resets_its_connection() {
  "$WORK/bin/listedcurl" -sSN --noproxy '*' --max-time 60 "http://$SERVER_IP/hold" \
    >"$WORK/hold.out" 2>"$WORK/hold.err" &
  local holder=$!
  wait_for 30 grep -q tick "$WORK/hold.out" || fail "the held download did not start"
  expect_ok /set_app_proxy_apps -d '{"apps":["listedsocat"]}'
  local deadline=$((SECONDS + 10))
  while kill -0 "$holder" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if kill -0 "$holder" 2>/dev/null; then
    fail "the removed program's connection stayed open"
    kill "$holder" 2>/dev/null || true
  fi
  local rc=0
  wait "$holder" || rc=$?
  [ "$rc" != 0 ] || fail "the held download ended as if complete"
  expect_peer "$CLIENT_IP" listedcurl "http://$SERVER_IP/"
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
  expect_peer "$DANTE_OUT_IP" listedcurl "http://$SERVER_IP/"
}

test_fifty_listed_connections_complete() {
  local i got
  for i in $(seq 1 50); do
    # A loose bound: a sanitizer build on a loaded machine is slow, and speed is the bench's.
    got=$(peer_of listedcurl "http://$SERVER_IP/" 20)
    [ "$got" = "$DANTE_OUT_IP" ] || {
      fail "connection $i: the server saw '$got'"
      return
    }
  done
}

test_stop_removes_every_rule() {
  expect_ok /stop_app_proxy
  local left
  left=$(engine_rules)
  [ -z "$left" ] || fail "rules left after stop: $left"
  expect_peer "$CLIENT_IP" listedcurl "http://$SERVER_IP/"
  expect_peer "$CLIENT_IP" othercurl "http://$SERVER_IP/"
}

test_killed_engine_leaves_traffic_flowing() {
  start_capture 1
  expect_peer "$DANTE_OUT_IP" listedcurl "http://$SERVER_IP/"
  kill -9 "$ENGINE"
  wait "$ENGINE" 2>/dev/null || true
  [ -n "$(engine_rules)" ] || fail "a killed engine left no rules (nothing tested)"
  expect_peer "$CLIENT_IP" listedcurl "http://$SERVER_IP/"
  expect_peer "$CLIENT_IP" othercurl "http://$SERVER_IP/"
  local addr
  addr=$(lookup site.test)
  [ "$addr" = "$SERVER_IP" ] || fail "dig after the kill gave '$addr'"

  start_engine restarted
  start_capture 1
  local jumps
  jumps=$(iptables -w -t raw -S OUTPUT | grep -c ZORVNET || true)
  [ "$jumps" = 1 ] || fail "want one jump to the engine's chain after restart, got $jumps"
  expect_peer "$DANTE_OUT_IP" listedcurl "http://$SERVER_IP/"
  expect_ok /stop_app_proxy
  local left
  left=$(engine_rules)
  [ -z "$left" ] || fail "rules left after the restarted engine stopped: $left"
}

shutdown_engine() {
  expect_ok /shutdown
  wait "$ENGINE" 2>/dev/null || true
}

test_capture_without_the_rights_says_how_to_grant_them() {
  shutdown_engine
  start_engine nocap "$WORK/conf" setpriv --bounding-set -net_admin,-net_raw --inh-caps -all
  expect_ok '/switch_user?user_id=u1'
  expect_ok /set_app_proxy -d "{\"addr\":\"$GATEWAY_IP:$DANTE_PORT\",\"protocol\":\"socks5\"}"
  local got
  got=$(api /set_app_proxy_apps -d '{"apps":["listedcurl"]}')
  [[ "$got" == 500\ *"not available on this platform"*"setcap cap_net_admin,cap_net_raw+ep"* ]] ||
    fail "without the rights, set_app_proxy_apps answered '$got'"
  [ -z "$(engine_rules)" ] || fail "an engine without the rights left rules: $(engine_rules)"
  expect_peer "$CLIENT_IP" listedcurl "http://$SERVER_IP/"
  shutdown_engine
}

# The way the README grants the rights: file capabilities on a copy of the engine run by an
# ordinary user, whose own programs it then captures.
test_file_capabilities_grant_capture() {
  local user=nobody
  chmod 755 "$WORK" "$WORK/bin" "$WORK/peers" "$WORK/peers/ca"
  mkdir -p "$WORK/capbin" "$WORK/conf-user"
  chown "$user" "$WORK/conf-user"
  cp "$BIN" "$WORK/capbin/zorvnet"
  setcap cap_net_admin,cap_net_raw+ep "$WORK/capbin/zorvnet" || {
    fail "setcap refused the engine's copy"
    return
  }
  local bin=$BIN
  BIN=$WORK/capbin/zorvnet
  start_engine user "$WORK/conf-user" setpriv --reuid "$user" --regid nogroup --clear-groups
  BIN=$bin
  start_capture 1
  local got
  got=$(setpriv --reuid "$user" --regid nogroup --clear-groups "$WORK/bin/listedcurl" -sS \
    --noproxy '*' --max-time 5 "http://$SERVER_IP/" 2>&1 || true)
  [ "$got" = "$DANTE_OUT_IP" ] || fail "the user's listed program: the server saw '$got'"
  got=$(setpriv --reuid "$user" --regid nogroup --clear-groups "$WORK/bin/othercurl" -sS \
    --noproxy '*' --max-time 5 "http://$SERVER_IP/" 2>&1 || true)
  [ "$got" = "$CLIENT_IP" ] || fail "the user's unlisted program: the server saw '$got'"
  expect_ok /stop_app_proxy
  [ -z "$(engine_rules)" ] || fail "rules left after the user's engine stopped: $(engine_rules)"
  shutdown_engine
}

make_internet
start_internet_peers
make_clients
start_overseas_engine
start_capture 1

test_listed_goes_through_upstream
test_a_reused_local_port_is_decided_afresh
test_names_get_fake_addresses
test_fifty_listed_connections_complete
test_isolation_cuts_unlisted_programs
test_udp_of_listed_programs_goes_through_upstream
test_removing_an_application_resets_its_connection
test_stop_removes_every_rule
test_killed_engine_leaves_traffic_flowing
test_capture_without_the_rights_says_how_to_grant_them
test_file_capabilities_grant_capture

end_engine_checks app_capture
