# Sourced by the capture test and the capture bench: the network they run in, made of two
# namespaces of the script's own: a client one (the script itself, the engine and the client
# programs) and an "internet" one (dnsmasq, danted as the upstream, the servers), joined by a
# veth pair. Needs tests/support/engine-e2e.sh (wait_for, fail, WORK, PIDS, API).
#
#   enter_capture_netns "$@"   # re-runs the script in network and mount namespaces of its own
#   make_internet              # the internet side; the client resolves through its dnsmasq
#   start_dnsmasq; start_danted; start_server [bytes of /big]
#   inet <command...>          # runs a command on the internet side
#   inet_peer <command...>     # starts a peer there in the background, kept in PIDS
#   make_clients               # $WORK/bin/listedcurl, othercurl, listedsocat, listedpy, otherpy
#   start_connect_sink         # a server on CONNECT_PORT that accepts and closes at once
#   hold_listed_sockets <n> [udp]  # listedpy holding n idle sockets until release_listed_sockets
#   paced_connects <rate> <s>  # otherpy's connects at the rate; prints their summary
#   field <name> <summary>     # one figure of that summary
#   answered <answer> <summary>  # how many of a UDP summary's answers were that one
#   start_overseas_engine      # the control peers and the engine under the overseas policy
#   start_capture <mode>       # listedcurl and listedsocat through danted
#   stop_internet              # from the exit trap

CLIENT_IP=10.77.0.2
GATEWAY_IP=10.77.0.1
SERVER_IP=10.77.1.1
DANTE_OUT_IP=10.77.1.2
DANTE_PORT=1080
UDP_PORT=7000
CONNECT_PORT=8081
CAPTURE_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

enter_capture_netns() {
  [ -z "${ZORV_IN_NETNS:-}" ] || {
    ip link set lo up
    return 0
  }
  # Capture needs the rights over the namespace's firewall; a user namespace of our own gives
  # them where root does not run the script.
  if unshare -nm true 2>/dev/null; then
    exec env ZORV_IN_NETNS=1 unshare -nm --propagation private bash "$0" "$@"
  fi
  if unshare -rnm true 2>/dev/null; then
    exec env ZORV_IN_NETNS=1 unshare -rnm --propagation private bash "$0" "$@"
  fi
  echo "SKIP: no network namespace can be made here"
  exit 77
}

inet() { nsenter -t "$INET_PID" -n -m "$@"; }
# nsenter itself becomes the peer, so the pid kept is the one to stop; a function sent to the
# background would leave its pid to a subshell, and the peer running after the script.
inet_peer() {
  nsenter -t "$INET_PID" -n -m "$@" &
  PIDS+=($!)
}

# The internet side has its own mount namespace too, so danted and dnsmasq read a resolv.conf
# that names the namespace's dnsmasq only.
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

stop_internet() {
  [ -z "${INET_PID:-}" ] || kill "$INET_PID" 2>/dev/null || true
}

# start_dnsmasq: site.test names the server.
start_dnsmasq() {
  inet_peer dnsmasq -k -C /dev/null --no-resolv --no-hosts --user=root --pid-file= \
    --listen-address="$GATEWAY_IP" --bind-interfaces --address=/site.test/"$SERVER_IP" \
    >"$WORK/dnsmasq.log" 2>&1
  wait_for 60 dig +short +time=1 +tries=1 "@$GATEWAY_IP" site.test >/dev/null || {
    echo "FAIL: dnsmasq did not answer: $(cat "$WORK/dnsmasq.log")" >&2
    exit 1
  }
}

# start_danted: the upstream, without a login, leaving from DANTE_OUT_IP.
start_danted() {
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
  wait_for 60 bash -c "exec 3<>/dev/tcp/$GATEWAY_IP/$DANTE_PORT" || {
    echo "FAIL: danted did not listen: $(cat "$WORK/danted.out")" >&2
    exit 1
  }
}

# start_server [bytes]: the server of capture_server.py, "/big" of the given size.
start_server() {
  inet_peer python3 "$CAPTURE_LIB/capture_server.py" "$SERVER_IP" "$UDP_PORT" "${1:-0}" \
    >"$WORK/server.log" 2>&1
  wait_for 60 curl -s --max-time 1 -o /dev/null "http://$SERVER_IP/" || {
    echo "FAIL: the server is not reachable: $(cat "$WORK/server.log")" >&2
    exit 1
  }
}

# The client programs: renamed copies, one listed and one not.
make_clients() {
  mkdir -p "$WORK/bin"
  cp "$(command -v curl)" "$WORK/bin/listedcurl"
  cp "$(command -v curl)" "$WORK/bin/othercurl"
  cp "$(command -v socat)" "$WORK/bin/listedsocat"
  # Python under two names, for programs the scripts write themselves.
  local python
  python=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
  cp "$python" "$WORK/bin/listedpy"
  cp "$python" "$WORK/bin/otherpy"
}

start_connect_sink() {
  inet_peer python3 "$CAPTURE_LIB/capture_connects.py" sink "$SERVER_IP" "$CONNECT_PORT" \
    >"$WORK/sink.log" 2>&1
  wait_for 60 grep -q ready "$WORK/sink.log" || {
    echo "FAIL: the connect sink did not listen: $(cat "$WORK/sink.log")" >&2
    exit 1
  }
}

# hold_listed_sockets <count> [udp]: listedpy (which the caller lists) holds that many idle TCP
# (or bound UDP) sockets, each a descriptor of a listed program, until release_listed_sockets.
hold_listed_sockets() {
  [ "$(ulimit -n)" -ge $(($1 + 1024)) ] || ulimit -n $(($1 + 1024))
  rm -f "$WORK/listed-hold.in"
  mkfifo "$WORK/listed-hold.in"
  "$WORK/bin/listedpy" "$CAPTURE_LIB/capture_connects.py" hold "$@" <"$WORK/listed-hold.in" \
    >"$WORK/listed-hold.out" 2>&1 &
  LISTED_HOLDER=$!
  PIDS+=("$LISTED_HOLDER")
  exec {LISTED_HOLD_IN}>"$WORK/listed-hold.in"
  wait_for 60 grep -qx "held $1" "$WORK/listed-hold.out" || {
    echo "FAIL: the listed program did not hold $1 sockets: $(cat "$WORK/listed-hold.out")" >&2
    exit 1
  }
}

release_listed_sockets() {
  exec {LISTED_HOLD_IN}>&-
  wait "$LISTED_HOLDER" 2>/dev/null || true
}

# paced_connects <per second> <seconds>: otherpy's connects to the sink at that rate; prints
# "connects <n> failed <n> p50 <ms> p99 <ms> max <ms>".
paced_connects() {
  "$WORK/bin/otherpy" "$CAPTURE_LIB/capture_connects.py" connect "$SERVER_IP" "$CONNECT_PORT" \
    "$1" "$2"
}

# field <name> <summary>: the value after the name in a paced_connects summary.
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$2"; }

# answered <answer> <summary>: how many answers of a UDP summary ("... from <answer> <n> ...")
# were the given one, the server's words for the address it saw.
answered() {
  awk -v a="$1" '{for (i = 1; i + 2 <= NF; i++) if ($i == "from" && $(i + 1) == a) n += $(i + 2)}
    END {print n + 0}' <<<"$2"
}

# api <path> [curl args...]: prints "<status> <body>". The engine answers its own user only: one
# started as another user is asked as that user (API_AS, a command prefix such as setpriv).
api() {
  local path=$1 out body
  shift
  # shellcheck disable=SC2086
  out=$(${API_AS:-} curl -sS --noproxy '*' --max-time 20 -w '\n%{http_code}' "$@" "http://$API$path")
  body=${out%$'\n'*}
  while [[ "$body" == *$'\n' ]]; do body=${body%$'\n'}; done
  echo "${out##*$'\n'} $body"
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

# start_overseas_engine: the control peers, with every geolocation endpoint naming an exit outside
# the mainland (so there is no application-name list to fetch), and the engine under that policy.
start_overseas_engine() {
  start_control_peers "$WORK/peers"
  fake_state '{"geo":{"geo1":{"body":{"country_code":"US"}},"geo2":{"body":{"country_code":"US"}},"geo3":{"body":{"country_code":"US"}},"geo4":{"body":{"country_code":"US"}},"geo5":{"body":{"country_code":"US"}}}}'
  start_engine first
  wait_for 30 grep -q 'overseas network' "$WORK"/conf/QuenlarkEngineData/logs/run_*.log || {
    echo "FAIL: the engine did not take the overseas policy" >&2
    exit 1
  }
}
