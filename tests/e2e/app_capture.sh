#!/usr/bin/env bash
# Per-application capture on Linux, end to end. The script makes two network namespaces of its
# own: a client one (the engine and the client programs) and an "internet" one (dnsmasq, a
# server that answers with its peer's address, danted as the upstream), joined by a veth pair.
#   app_capture.sh <zorvnet>
set -euo pipefail

source "$(dirname "$0")/../support/engine-e2e.sh"

if [ -z "${ZORV_IN_NETNS:-}" ]; then
  # Capture needs the rights over the namespace's firewall; a user namespace of our own gives
  # them where root does not run the tests.
  if unshare -nm true 2>/dev/null; then
    exec env ZORV_IN_NETNS=1 unshare -nm --propagation private bash "$0" "$@"
  fi
  if unshare -rnm true 2>/dev/null; then
    exec env ZORV_IN_NETNS=1 unshare -rnm --propagation private bash "$0" "$@"
  fi
  echo "SKIP: no network namespace can be made here"
  exit 77
fi
ip link set lo up

begin_engine_checks "$@"

CLIENT_IP=10.77.0.2
GATEWAY_IP=10.77.0.1
SERVER_IP=10.77.1.1
DANTE_OUT_IP=10.77.1.2
DANTE_PORT=1080
UDP_PORT=7000

stop_everything() {
  local status=$?
  if [ "${FAILS:-0}" -gt 0 ] || [ "$status" != 0 ]; then
    echo "--- engine log tail" >&2
    tail -n 60 "$WORK"/conf/QuenlarkEngineData/logs/run_*.log >&2 2>/dev/null || true
  fi
  stop_engine_checks "$status"
  [ -n "${INET_PID:-}" ] && kill "$INET_PID" 2>/dev/null
  true
}
trap stop_everything EXIT

inet() { nsenter -t "$INET_PID" -n -m "$@"; }
# inet_peer <command...>: starts a peer in the background on the internet side. nsenter itself
# becomes the peer, so the pid kept is the one to stop; a function sent to the background would
# leave its pid to a subshell, and the peer running after the test.
inet_peer() {
  nsenter -t "$INET_PID" -n -m "$@" &
  PIDS+=($!)
}

# The internet side: its own network and mount namespaces, so danted and dnsmasq read a
# resolv.conf that names the namespace's dnsmasq only.
make_internet() {
  echo "nameserver $GATEWAY_IP" >"$WORK/resolv.conf"
  unshare -nm --propagation private bash -c \
    "mount --bind '$WORK/resolv.conf' /etc/resolv.conf && exec sleep infinity" &
  INET_PID=$!
  wait_for 60 inet grep -q "$GATEWAY_IP" /etc/resolv.conf || {
    echo "FAIL: the internet namespace did not come up" >&2
    exit 1
  }
  ip link add zc0 type veth peer name zi0 netns "$INET_PID"
  ip addr add "$CLIENT_IP/24" dev zc0
  ip link set zc0 up
  ip route add default via "$GATEWAY_IP"
  inet ip link set lo up
  inet ip addr add "$GATEWAY_IP/24" dev zi0
  inet ip link set zi0 up
  inet ip addr add "$SERVER_IP/32" dev lo
  inet ip addr add "$DANTE_OUT_IP/32" dev lo
  # A careful user's firewall: whatever the connection tracker finds invalid is dropped, so a
  # rewritten flow the tracker cannot follow breaks here instead of passing unnoticed.
  iptables -w -A INPUT -m conntrack --ctstate INVALID -j DROP
  iptables -w -A OUTPUT -m conntrack --ctstate INVALID -j DROP
  # The client side resolves through the internet's dnsmasq too.
  mount --bind "$WORK/resolv.conf" /etc/resolv.conf
}

start_internet_peers() {
  inet_peer dnsmasq -k -C /dev/null --no-resolv --no-hosts --user=root --pid-file= \
    --listen-address="$GATEWAY_IP" --bind-interfaces --address=/site.test/"$SERVER_IP" \
    >"$WORK/dnsmasq.log" 2>&1

  cat >"$WORK/server.py" <<'EOF'
import socket, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Peer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/hold":
            # An open connection that keeps sending until the client goes.
            self.send_response(200)
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"tick\n")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

def udp(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(peer[0].encode(), peer)

ip, udp_port = sys.argv[1], int(sys.argv[2])
threading.Thread(target=udp, args=(ip, udp_port), daemon=True).start()
ThreadingHTTPServer((ip, 80), Peer).serve_forever()
EOF
  inet_peer python3 "$WORK/server.py" "$SERVER_IP" "$UDP_PORT" >"$WORK/server.log" 2>&1

  cat >"$WORK/danted.conf" <<EOF
logoutput: $WORK/danted.log
internal: $GATEWAY_IP port = $DANTE_PORT
external: $DANTE_OUT_IP
socksmethod: none
clientmethod: none
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply
  log: connect disconnect }
EOF
  inet_peer danted -f "$WORK/danted.conf" -p "$WORK/danted.pid" >"$WORK/danted.out" 2>&1

  wait_for 60 curl -s --max-time 1 -o /dev/null "http://$SERVER_IP/" || {
    echo "FAIL: the server is not reachable: $(cat "$WORK/server.log")" >&2
    exit 1
  }
  wait_for 60 dig +short +time=1 +tries=1 "@$GATEWAY_IP" site.test || {
    echo "FAIL: dnsmasq did not answer: $(cat "$WORK/dnsmasq.log")" >&2
    exit 1
  }
  wait_for 60 bash -c "exec 3<>/dev/tcp/$GATEWAY_IP/$DANTE_PORT" || {
    echo "FAIL: danted did not listen: $(cat "$WORK/danted.out")" >&2
    exit 1
  }
}

# The client programs: renamed copies, one listed and one not.
make_clients() {
  mkdir -p "$WORK/bin"
  cp "$(command -v curl)" "$WORK/bin/listedcurl"
  cp "$(command -v curl)" "$WORK/bin/othercurl"
  cp "$(command -v socat)" "$WORK/bin/listedsocat"
}

api() {  # api <path> [curl args...]: prints "<status> <body>"
  local path=$1
  shift
  curl -sS --noproxy '*' --max-time 20 -o "$WORK/body" -w '%{http_code}' "$@" "http://$API$path" \
    >"$WORK/status"
  echo "$(cat "$WORK/status") $(cat "$WORK/body")"
}

expect_ok() {  # expect_ok <path> [curl args...]
  local got
  got=$(api "$@")
  [[ "$got" == 200\ \{\"code\":0* ]] || fail "$1 answered '$got'"
}

start_capture() {  # start_capture <mode>
  expect_ok '/switch_user?user_id=u1'
  expect_ok /set_app_proxy -d "{\"addr\":\"$GATEWAY_IP:$DANTE_PORT\",\"protocol\":\"socks5\"}"
  expect_ok /set_proxy_mode -d "{\"mode\":$1}"
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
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

# start_local_forwarder <listen port> <source port>: a local upstream proxy on 127.0.0.1 that
# forwards each connection to danted, its first from the given source port. It ends its side of a
# connection with a reset, so that port is free at once instead of waiting out TIME_WAIT.
start_local_forwarder() {
  cat >"$WORK/forwarder.py" <<'EOF'
import select, socket, struct, sys, threading

listen, up_host, up_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
first = [int(sys.argv[4])]

def serve(c):
    u = socket.socket()
    u.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    try:
        if first:
            u.bind(("", first.pop()))
        u.connect((up_host, up_port))
        ends = {c: u, u: c}
        while True:
            for s in select.select(list(ends), [], [])[0]:
                data = s.recv(65536)
                if not data:
                    return
                ends[s].sendall(data)
    except OSError:
        pass
    finally:
        u.close()
        c.close()

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", listen))
srv.listen(16)
print("ready", flush=True)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF
  python3 "$WORK/forwarder.py" "$1" "$GATEWAY_IP" "$DANTE_PORT" "$2" >"$WORK/forwarder.log" 2>&1 &
  FORWARDER=$!
  PIDS+=("$FORWARDER")
  wait_for 30 grep -q ready "$WORK/forwarder.log"
}

# The engine leaves a local upstream proxy's own connections alone by their local ports. Once the
# proxy has let go of a port, a listed program that connects from it is captured like any other.
test_a_former_local_proxy_port_is_captured() {
  local port=31301 fwd holder got deadline
  fwd=$(free_port)
  start_local_forwarder "$fwd" "$port" || {
    fail "the local proxy did not start: $(cat "$WORK/forwarder.log")"
    return
  }
  expect_ok /set_app_proxy -d "{\"addr\":\"127.0.0.1:$fwd\",\"protocol\":\"socks5\"}"
  # The proxy's connection from the port lives through several of the engine's scans (one a
  # second; the server ticks ten times a second).
  "$WORK/bin/listedcurl" -sSN --noproxy '*' --max-time 60 "http://$SERVER_IP/hold" \
    >"$WORK/fwd-hold.out" 2>&1 &
  holder=$!
  wait_for 30 bash -c "[ \$(grep -c tick '$WORK/fwd-hold.out') -ge 30 ]" ||
    fail "the download through the local proxy did not go on: $(head -c 200 "$WORK/fwd-hold.out")"
  [ -n "$(ss -Htn "sport = :$port")" ] || fail "the local proxy's connection is not from port $port"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  wait_for 10 bash -c "[ -z \"\$(ss -Htan 'sport = :$port')\" ]" ||
    fail "port $port is still taken: $(ss -Htan "sport = :$port")"

  # The engine's next scan (within a second) forgets the port; attempts before it go out
  # directly. Each attempt waits for the server to close first and ends with a reset, so the port
  # never waits out TIME_WAIT between them.
  deadline=$((SECONDS + 15))
  while :; do
    got=$(printf 'GET / HTTP/1.0\r\n\r\n' | timeout 20 "$WORK/bin/listedsocat" -t 1 \
      -,ignoreeof "TCP:$SERVER_IP:80,sourceport=$port,reuseaddr,linger=0" 2>&1 | sed -n '$p' || true)
    if [ "$got" = "$DANTE_OUT_IP" ] || [ "$SECONDS" -ge "$deadline" ]; then break; fi
    sleep 0.2
  done
  [ "$got" = "$DANTE_OUT_IP" ] ||
    fail "a listed program from the local proxy's former port $port: the server saw '$got'"

  expect_ok /set_app_proxy -d "{\"addr\":\"$GATEWAY_IP:$DANTE_PORT\",\"protocol\":\"socks5\"}"
  kill "$FORWARDER" 2>/dev/null || true
  wait "$FORWARDER" 2>/dev/null || true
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

# The mainland policy with an application the whitelist marks as needing a signature: the system's
# curl (root's, in root's folders) is captured; the same program copied into a user's folder runs
# as an unlisted one. The service's node is a microsocks beside danted, which refuses to be
# chained to itself.
test_mainland_captures_only_the_installed_copy_of_a_signed_app() {
  local system user=nobody copy got logs node_port=1081 node
  system=$(readlink -f "$(command -v curl)")
  if [ "$(stat -c %u "$system")" != 0 ]; then
    echo "SKIP: ${FUNCNAME[0]}: $system is not root's here (a user namespace)"
    return
  fi
  copy=$WORK/home-$user/curl
  mkdir -p "$WORK/home-$user"
  cp "$system" "$copy"
  chown -R "$user" "$WORK/home-$user"
  inet_peer microsocks -i "$GATEWAY_IP" -p "$node_port" >"$WORK/node.log" 2>&1
  node=${PIDS[-1]}
  wait_for 30 bash -c "exec 3<>/dev/tcp/$GATEWAY_IP/$node_port" || {
    fail "the node (microsocks) did not listen: $(cat "$WORK/node.log")"
    return
  }
  fake_state "$(mainland_state "$GATEWAY_IP" "$node_port" "" \
    '{"appnames": {"whitelist": "curl:app:sign", "version": 1}}')"
  mkdir -p "$WORK/conf-mainland"
  start_engine mainland "$WORK/conf-mainland"
  logs=$WORK/conf-mainland/QuenlarkEngineData/logs
  wait_for 30 bash -c "cat '$logs'/run_*.log | grep -q 'load config country=cn nodes=1'" || {
    fail "the engine did not take the mainland policy with the node"
    shutdown_engine
    return
  }
  expect_ok '/switch_user?user_id=u1'
  expect_ok /set_app_proxy -d "{\"addr\":\"$GATEWAY_IP:$DANTE_PORT\",\"protocol\":\"socks5\"}"
  expect_ok /set_proxy_mode -d '{"mode":1}'
  expect_ok /set_app_proxy_apps -d '{"apps":["curl"]}'
  got=$("$system" -sS --noproxy '*' --max-time 20 "http://$SERVER_IP/" 2>&1 || true)
  [ "$got" = "$DANTE_OUT_IP" ] || fail "the system's curl: the server saw '$got'"
  got=$("$copy" -sS --noproxy '*' --max-time 20 "http://$SERVER_IP/" 2>&1 || true)
  [ "$got" = "$CLIENT_IP" ] || fail "the user's copy of curl: the server saw '$got'"
  cat "$logs"/run_*.log | grep -qF "拒绝改名应用 ${copy,,}" ||
    fail "the refusal of the user's copy was not logged"
  if [ "$FAILS" -gt 0 ]; then
    echo "--- mainland engine log tail" >&2
    tail -n 40 "$logs"/run_*.log >&2
  fi
  expect_ok /stop_app_proxy
  shutdown_engine
  kill "$node" 2>/dev/null || true
  wait "$node" 2>/dev/null || true
}

make_internet
start_internet_peers
make_clients
start_control_peers "$WORK/peers"
# Every geolocation endpoint names an exit outside the mainland: no application-name list to fetch.
fake_state '{"geo":{"geo1":{"body":{"country_code":"US"}},"geo2":{"body":{"country_code":"US"}},"geo3":{"body":{"country_code":"US"}},"geo4":{"body":{"country_code":"US"}},"geo5":{"body":{"country_code":"US"}}}}'
start_engine first
wait_for 30 grep -q 'overseas network' "$WORK"/conf/QuenlarkEngineData/logs/run_*.log || {
  echo "FAIL: the engine did not take the overseas policy" >&2
  exit 1
}
start_capture 1

test_listed_goes_through_upstream
test_a_reused_local_port_is_decided_afresh
test_names_get_fake_addresses
test_fifty_listed_connections_complete
test_isolation_cuts_unlisted_programs
test_udp_of_listed_programs_goes_through_upstream
test_removing_an_application_resets_its_connection
test_a_former_local_proxy_port_is_captured
test_stop_removes_every_rule
test_killed_engine_leaves_traffic_flowing
test_capture_without_the_rights_says_how_to_grant_them
test_file_capabilities_grant_capture
test_mainland_captures_only_the_installed_copy_of_a_signed_app

end_engine_checks app_capture
