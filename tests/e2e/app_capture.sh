#!/usr/bin/env bash
# Per-application capture on Linux, end to end. The script makes two network namespaces of its
# own: a client one (the engine and the client programs) and an "internet" one (dnsmasq, a
# server that answers with its peer's address, danted as the upstream), joined by a veth pair.
#   app_capture.sh <zorvnet>
set -euo pipefail
# The engine takes a listed program's proxy variables for system proxies: the caller's would come
# and go with every short-lived listed client, and each change resets the listed connections.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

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

# The engine's last lines when a check fails; the tail printed at the end belongs to later tests.
on_fail() {
  tail -n 25 "$WORK"/conf/QuenlarkEngineData/logs/run_*.log 2>/dev/null | sed 's/^/  | /' >&2 || true
}

start_internet_peers() {
  start_dnsmasq

  start_server
  start_danted
  start_connect_sink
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

# bpf_fds <pid> <kinds>: how many BPF objects of the kinds (an alternation of link, prog, map) the
# process holds.
bpf_fds() {
  grep -lE "^($2)_type:" /proc/"$1"/fdinfo/* 2>/dev/null | wc -l
}

# Run as root, the engine reads sockets' owners from the kernel's socket hooks, attached while
# capture runs: each stop detaches them and leaves nothing of them open, each start attaches
# them anew.
test_socket_hooks_live_while_capture_runs() {
  local round
  log_has "UDP 数据报归发送它的进程" ||
    fail "the engine did not attach every socket hook: $(engine_log | grep -F 内核钩子)"
  for round in 1 2; do
    [ "$(bpf_fds "$ENGINE" link)" = 8 ] ||
      fail "round $round: the capturing engine holds $(bpf_fds "$ENGINE" link) BPF links, want 8"
    # A firewall saved while capture runs restores: the sender rule's program is where it names.
    iptables-save -t mangle | iptables-restore --test ||
      fail "round $round: the firewall saved during capture does not restore"
    expect_ok /stop_app_proxy
    [ "$(bpf_fds "$ENGINE" 'link|prog|map')" = 0 ] ||
      fail "round $round: the stopped engine holds $(bpf_fds "$ENGINE" 'link|prog|map') BPF objects"
    start_capture 1
  done
  [ "$(log_count "套接字归属由内核钩子记录")" -ge 3 ] || fail "a restart did not attach the hooks again"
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

# A listed program's connections from one local port to two targets, one after the other and
# both at once. The kernel tracks a closed connection for two minutes, and while it tracks the
# port's connection to the one target, its translation to the relay gives the connection to the
# other target another port than its own.
test_one_local_port_to_two_targets() {
  local when got
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","listedpy"]}'
  for when in after during; do
    got=$("$WORK/bin/listedpy" "$CAPTURE_LIB/capture_connects.py" one-port "$when" site.test \
      "$SERVER_IP" 2>&1 || true)
    [ "$got" = "$DANTE_OUT_IP $DANTE_OUT_IP" ] ||
      fail "site.test and then $SERVER_IP from one port ($when): the server saw '$got'"
  done
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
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

# start_udp_client <name>: the UDP client (capture_udp_client.py) under a copy of the interpreter
# named <name>, so that the engine sees a program of that name; udp_burst talks to it.
start_udp_client() {
  local python
  python=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
  [ -x "$WORK/bin/$1" ] || cp "$python" "$WORK/bin/$1"
  rm -f "$WORK/udpc.in" "$WORK/udpc.out"
  mkfifo "$WORK/udpc.in" "$WORK/udpc.out"
  "$WORK/bin/$1" "$CAPTURE_LIB/capture_udp_client.py" "$SERVER_IP" "$UDP_PORT" \
    <"$WORK/udpc.in" >"$WORK/udpc.out" 2>"$WORK/udpc.err" &
  UDP_CLIENT=$!
  exec {UDPC_IN}>"$WORK/udpc.in" {UDPC_OUT}<"$WORK/udpc.out"
  local line=''
  read -r -t 30 line <&"$UDPC_OUT" || true
  [ "$line" = ready ] || fail "the UDP client did not start: $(cat "$WORK/udpc.err")"
}

stop_udp_client() {
  exec {UDPC_IN}>&- {UDPC_OUT}<&-
  wait "$UDP_CLIENT" 2>/dev/null || true
}

# udp_burst <sends> <bytes> <segment> <want> <wait>: one burst of the UDP client; its answers
# in ANSWERS.
udp_burst() {
  ANSWERS=''
  echo "$*" >&"$UDPC_IN"
  read -r -t 60 ANSWERS <&"$UDPC_OUT" || true
}

# expect_udp_answers <want address> <what> <sends> [<bytes> <segment each>]: every datagram of a
# burst is answered, and the server saw each come from <want address>.
expect_udp_answers() {
  local want=$1 what=$2 sends=$3 bytes=${4:-10} segment=${5:-0} n expected=''
  n=$sends
  [ "$segment" = 0 ] || n=$((sends * bytes / segment))
  for _ in $(seq "$n"); do expected+="${expected:+ }$want"; done
  udp_burst "$sends" "$bytes" "$segment" "$n" 20
  [ "$ANSWERS" = "$expected" ] || fail "$what: the UDP server answered '$ANSWERS', want '$expected'"
}

# An unlisted program's UDP flow that was let through is decided again at each change of the
# settings: nothing of it passes once isolation is on, it passes again once isolation is off, and
# once its program is listed it reaches the server through the upstream alone. The client keeps
# one socket, so it is the one flow throughout.
test_an_ongoing_udp_flow_follows_each_change_of_settings() {
  start_udp_client udppy
  expect_udp_answers "$CLIENT_IP" "the unlisted flow" 5
  expect_ok /set_proxy_mode -d '{"mode":3}'
  # Nothing to wait for: the datagrams go unanswered, and two seconds are far past the answers'
  # round trip before the switch.
  udp_burst 25 10 0 25 2
  [ "$ANSWERS" = - ] || fail "the ongoing unlisted flow in isolation got answers: $ANSWERS"
  expect_ok /set_proxy_mode -d '{"mode":1}'
  expect_udp_answers "$CLIENT_IP" "the unlisted flow after isolation" 5
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","udppy"]}'
  expect_udp_answers "$DANTE_OUT_IP" "the flow once its program is listed" 5
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
  stop_udp_client
}

# socket_port <pid> <ss options...>: the local port of the process's socket that ss lists.
socket_port() {
  local pid=$1
  shift
  ss -Hnp "$@" | awk -v p="pid=$pid," -v ip="$CLIENT_IP:" 'index($0, p) {
    for (i = 1; i <= NF; i++) if (index($i, ip) == 1) { print substr($i, length(ip) + 1); exit }
  }'
}

# ct_mark <protocol> <local port> <remote port>: the tracked connection's mark, in decimal.
ct_mark() {
  awk -v p="$1" -v s="sport=$2" -v d="dport=$3" '$3 == p {
    sp = ""; dp = ""; m = ""
    for (i = 1; i <= NF; i++) {
      if (sp == "" && $i ~ /^sport=/) sp = $i
      if (dp == "" && $i ~ /^dport=/) dp = $i
      if ($i ~ /^mark=/) m = substr($i, 6)
    }
    if (sp == s && dp == d) { print m; exit }
  }' /proc/net/nf_conntrack
}

# A change of settings forgets the verdicts of ongoing UDP flows alone: an unlisted TCP
# connection keeps its decided mark (its later packets never reach the engine anyway), and a UDP
# flow's mark loses the engine's bits but keeps the bit that the user's own rule gave it.
test_a_change_of_settings_forgets_only_udp_verdicts() {
  local decided=$((0x08000000)) user_rule holder uport tport udp tcp tcp_before
  user_rule=(OUTPUT -p udp -d "$SERVER_IP" --dport "$UDP_PORT" -j CONNMARK --or-mark 0x1)
  iptables -w -t mangle -A "${user_rule[@]}"
  start_udp_client udppy
  expect_udp_answers "$CLIENT_IP" "the unlisted flow" 3
  "$WORK/bin/othercurl" -sSN --noproxy '*' --max-time 60 "http://$SERVER_IP/hold" \
    >"$WORK/hold-tcp.out" 2>/dev/null &
  holder=$!
  wait_for 30 grep -q tick "$WORK/hold-tcp.out" || fail "the unlisted download did not start"
  uport=$(socket_port "$UDP_CLIENT" -u "dst $SERVER_IP:$UDP_PORT")
  tport=$(socket_port "$holder" -t state established "dst $SERVER_IP:80")
  udp=$(ct_mark udp "$uport" "$UDP_PORT")
  tcp_before=$(ct_mark tcp "$tport" 80)
  [ "$udp" = $((decided | 1)) ] || fail "the UDP flow from port '$uport' is marked '$udp' before the change"
  [ -n "$tcp_before" ] && ((tcp_before & decided)) ||
    fail "the TCP connection from port '$tport' is marked '$tcp_before' before the change"
  # A change that can alter a UDP flow's verdict: another program listed.
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","absent"]}'
  udp=$(ct_mark udp "$uport" "$UDP_PORT")
  tcp=$(ct_mark tcp "$tport" 80)
  [ "$udp" = 1 ] || fail "after a change the UDP flow is marked '$udp', want 1 (the user's bit alone)"
  [ "$tcp" = "$tcp_before" ] ||
    fail "a change of settings touched the unlisted TCP connection's mark ($tcp_before -> $tcp)"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  stop_udp_client
  iptables -w -t mangle -D "${user_rule[@]}"
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
}

# queue_backlog: the packets waiting in the engine's queues now.
queue_backlog() {
  awk '$1 >= 23040 && $1 < 23050 {n += $3} END {print n + 0}' /proc/net/netfilter/nfnetlink_queue
}

# tcp_backlog_peak <file>: the largest backlog of the TCP queue, sampled until "<file>.stop"
# exists.
tcp_backlog_peak() {
  local peak=0 n
  while [ ! -e "$1.stop" ]; do
    n=$(awk '$1 == 23040 {print $3}' /proc/net/netfilter/nfnetlink_queue)
    ((${n:-0} > peak)) && peak=$n
    sleep 0.01
  done
  echo "$peak" >"$1"
}

# queues_settled: the queues are empty and took fewer than 20 packets in the last second, so
# every busy flow is decided and stays in the kernel.
queues_settled() {
  local before
  before=$(queued_packets)
  sleep 1
  [ "$(queue_backlog)" = 0 ] && [ $(($(queued_packets) - before)) -lt 20 ]
}

# An unlisted program keeps many UDP flows busy, as a torrent client or a game launcher does.
# Neither a change that alters nothing nor one that re-decides every flow may fill the queues or
# hold a listed program's connects behind the datagrams: each goes through the upstream in time,
# and no connection's first packet waits in a queue with thousands of datagrams.
test_busy_udp_flows_leave_a_listed_programs_connects_captured() {
  # As many flows as the machine bears beside a sanitizer build's engine: 3,000 from four cores.
  local flows=${CAPTURE_BUSY_UDP_FLOWS:-$(($(nproc) >= 4 ? 3000 : 2000))} sink=7009 python flood change got bad=0 sampler peak
  python=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
  [ -x "$WORK/bin/udpflood" ] || cp "$python" "$WORK/bin/udpflood"
  # The flows' datagrams end at the server's door, unanswered, so its own work stays small.
  inet iptables -w -A INPUT -p udp --dport "$sink" -j DROP
  rm -f "$WORK/flood.in"
  mkfifo "$WORK/flood.in"
  "$WORK/bin/udpflood" "$CAPTURE_LIB/capture_udp_flood.py" "$SERVER_IP" "$sink" "$flows" \
    <"$WORK/flood.in" >"$WORK/flood.out" 2>&1 &
  flood=$!
  exec {FLOOD_IN}>"$WORK/flood.in"
  wait_for 60 grep -q "^flowing" "$WORK/flood.out" ||
    fail "the busy UDP flows did not start: $(cat "$WORK/flood.out")"
  wait_for 120 queues_settled || fail "$flows busy UDP flows were still queued after 2 minutes"
  rm -f "$WORK/tcp-peak.stop"
  tcp_backlog_peak "$WORK/tcp-peak" &
  sampler=$!
  for change in '/set_proxy_mode {"mode":1}' \
    '/set_app_proxy_apps {"apps":["listedcurl","listedsocat","absent"]}'; do
    expect_ok "${change%% *}" -d "${change#* }"
    for _ in $(seq 1 20); do
      got=$(peer_of listedcurl "http://$SERVER_IP/" 3)
      [ "$got" = "$DANTE_OUT_IP" ] || {
        bad=$((bad + 1))
        echo "  after ${change%% *} beside $flows busy UDP flows: the server saw '$got'" >&2
      }
    done
  done
  touch "$WORK/tcp-peak.stop"
  wait "$sampler"
  peak=$(cat "$WORK/tcp-peak")
  exec {FLOOD_IN}>&-
  wait "$flood" 2>/dev/null || true
  inet iptables -w -D INPUT -p udp --dport "$sink" -j DROP
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
  [ "$peak" -le 100 ] ||
    fail "beside $flows busy UDP flows, connections' first packets waited behind $peak queued packets"
  [ "$bad" = 0 ] || fail "$bad of 40 listed connects beside $flows busy UDP flows did not go through the upstream in 3 s"
}

# One send that the kernel splits into three datagrams (UDP_SEGMENT, as QUIC clients send) is
# three datagrams at the server, whether the program goes directly or through the upstream.
test_a_segmented_udp_send_arrives_as_its_datagrams() {
  start_udp_client udppy
  expect_udp_answers "$CLIENT_IP" "an unlisted program's segmented send" 1 300 100
  stop_udp_client
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","udppy"]}'
  start_udp_client udppy
  expect_udp_answers "$DANTE_OUT_IP" "a listed program's segmented send" 1 300 100
  stop_udp_client
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
}

# One connected UDP socket of two processes: one connects it, the other sends its first datagram
# with a plain send(). The datagram is its sender's, whether the connecting process ended and
# stays unreaped, ended and left its id to a program of the other kind, or lives on.
test_a_datagram_belongs_to_its_sender() {
  local case name want got
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","listedpy"]}'
  for case in "zombie $DANTE_OUT_IP" "reaped $DANTE_OUT_IP" "swapped $CLIENT_IP" \
    "inherited $DANTE_OUT_IP"; do
    read -r name want <<<"$case"
    got=$(timeout 60 "$WORK/bin/otherpy" "$CAPTURE_LIB/capture_udp_owner.py" case "$name" \
      "$SERVER_IP" "$UDP_PORT" "$WORK/bin/listedpy" "$WORK/bin/otherpy" 2>&1 || true)
    [ "$got" = "$want" ] || fail "$name: the sender's datagram reached the server from '$got', want '$want'"
  done
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
}

# A listed program whose flows are under way sends faster than the engine carries them: what the
# engine cannot take is lost, as UDP may lose it, and none of it leaves directly.
test_a_busy_listed_programs_datagrams_never_leave_directly() {
  local out rate
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","listedpy"]}'
  out=$(timeout 60 "$WORK/bin/listedpy" "$CAPTURE_LIB/capture_udp_load.py" --warm "$SERVER_IP" \
    "$UDP_PORT" 200 110 8 2>&1 || true)
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
  rate=$(awk '$1 == "sent" {print $4}' <<<"$out")
  [ "${rate:-0}" -ge 20000 ] || fail "the listed program sent ${rate:-no} datagrams a second, want 20,000: $out"
  [ "$(answered "$CLIENT_IP" "$out")" = 0 ] ||
    fail "a busy listed program's datagrams left directly: $out"
  [ "$(answered "$DANTE_OUT_IP" "$out")" -gt 0 ] ||
    fail "none of a busy listed program's datagrams went through the upstream: $out"
}

# queue_taken <queue>: how many packets the queue has taken since it was bound.
queue_taken() { awk -v q="$1" '$1 == q {print $8}' /proc/net/netfilter/nfnetlink_queue; }

# A listed program's flows that are never answered, started all at once at a rate the engine
# keeps up with: each is carried from its first datagram on, so its later datagrams go to the
# carried flows' queue, which never lets one pass, and none reaches the server directly. The
# kernel tracks such a flow only once a datagram of it has left, and none of a carried flow's
# ever does.
test_a_listed_programs_unanswered_flows_are_carried_from_the_start() {
  local port=7014 flows=20 before out queued direct
  # The first rule counts what arrives directly.
  inet iptables -w -A INPUT -p udp --dport "$port" -s "$CLIENT_IP" -j DROP
  inet iptables -w -A INPUT -p udp --dport "$port" -j DROP
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","listedpy"]}'
  before=$(queue_taken 23044)
  out=$(timeout 60 "$WORK/bin/listedpy" "$CAPTURE_LIB/capture_udp_load.py" "$SERVER_IP" "$port" \
    "$flows" 100 4 2>&1 || true)
  queued=$(($(queue_taken 23044) - before))
  direct=$(inet iptables -w -L INPUT -nvx |
    awk -v p="dpt:$port" -v c="$CLIENT_IP" '$0 ~ p && $8 == c {print $1}')
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
  inet iptables -w -D INPUT -p udp --dport "$port" -s "$CLIENT_IP" -j DROP
  inet iptables -w -D INPUT -p udp --dport "$port" -j DROP
  [ "$(field sent "$out")" -gt 1000 ] 2>/dev/null || fail "the unanswered load did not run: $out"
  [ "${direct:-x}" = 0 ] || fail "${direct:-?} datagrams of unanswered listed flows reached the server directly: $out"
  [ "$queued" -le $((flows * 5)) ] ||
    fail "$queued datagrams of $flows unanswered listed flows went through the queue of undecided flows, want a few each"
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

# A listed program in a network namespace of its own (a container's, another engine's client)
# sends nothing through this engine's rules: the proxy in its environment is no system proxy here,
# and its coming and going resets no listed connection. Nothing happens when all is well, so the
# check spans two of the engine's looks at the listed programs' environments (every 2 s).
test_a_listed_program_in_another_namespace_is_left_out() {
  local logs="$WORK"/conf/QuenlarkEngineData/logs holder other
  "$WORK/bin/listedcurl" -sSN --noproxy '*' --max-time 60 "http://$SERVER_IP/hold" \
    >"$WORK/hold-beside.out" 2>"$WORK/hold-beside.err" &
  holder=$!
  wait_for 30 grep -q tick "$WORK/hold-beside.out" || fail "the held download did not start"
  mkfifo "$WORK/elsewhere.fifo"
  all_proxy="socks5h://127.0.0.1:9" unshare -n "$WORK/bin/listedsocat" -u \
    "OPEN:$WORK/elsewhere.fifo" /dev/null &
  other=$!
  sleep 5
  kill -0 "$holder" 2>/dev/null ||
    fail "a listed download was cut when a listed program came up in another namespace: $(cat "$WORK/hold-beside.err")"
  grep -qF 'server="127.0.0.1:9"' "$logs"/run_*.log &&
    fail "the proxy of a program in another namespace was taken"
  kill "$other" "$holder" 2>/dev/null || true
  wait "$other" "$holder" 2>/dev/null || true
}

# A program whose socket mark picks a routing table of its own, as a VPN's or policy routing's
# does: the server is reachable only through that table, so the connection works only while the
# packets keep the program's mark.
test_a_socket_mark_keeps_choosing_the_route() {
  cat >"$WORK/marked.py" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, 1)
s.settimeout(5)
s.connect((sys.argv[1], 80))
s.sendall(b"GET / HTTP/1.0\r\n\r\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
print(data.split(b"\r\n\r\n", 1)[-1].decode())
EOF
  ip route add prohibit "$SERVER_IP/32"
  ip route add "$SERVER_IP/32" via "$GATEWAY_IP" dev zc0 table 77
  ip rule add fwmark 0x1 lookup 77
  local got
  got=$(python3 "$WORK/marked.py" "$SERVER_IP" 2>&1 || true)
  ip rule del fwmark 0x1 lookup 77
  ip route del "$SERVER_IP/32" table 77
  ip route del prohibit "$SERVER_IP/32"
  [ "$got" = "$CLIENT_IP" ] || fail "a program marked for its own route: the server saw '$got'"
}

# Rules the user added after the engine's in mangle OUTPUT, where the engine queues, still see the
# packets it let go on: an unlisted program's SYN and a loopback connection's.
test_the_users_later_rules_see_answered_packets() {
  local api_port=${API##*:} out lo
  iptables -w -t mangle -A OUTPUT -p tcp -d "$SERVER_IP" --dport 80 --syn \
    -m comment --comment zorv-user-out
  iptables -w -t mangle -A OUTPUT -o lo -p tcp --dport "$api_port" --syn \
    -m comment --comment zorv-user-lo
  expect_peer "$CLIENT_IP" othercurl "http://$SERVER_IP/"
  api /status >/dev/null
  out=$(iptables -w -t mangle -nvxL OUTPUT | awk '/zorv-user-out/ {print $1}')
  lo=$(iptables -w -t mangle -nvxL OUTPUT | awk '/zorv-user-lo/ {print $1}')
  iptables -w -t mangle -D OUTPUT -p tcp -d "$SERVER_IP" --dport 80 --syn \
    -m comment --comment zorv-user-out
  iptables -w -t mangle -D OUTPUT -o lo -p tcp --dport "$api_port" --syn \
    -m comment --comment zorv-user-lo
  [ "${out:-0}" -ge 1 ] || fail "the user's rule counted ${out:-nothing} of the unlisted program's SYNs"
  [ "${lo:-0}" -ge 1 ] || fail "the user's rule counted ${lo:-nothing} of the loopback SYNs"
}

# queued_packets: how many outbound packets the engine's IPv4 queue rules have taken so far.
queued_packets() {
  local t
  for t in raw mangle; do
    iptables -w -t "$t" -nvxL ZORVNET_OUT 2>/dev/null || true
  done | awk '/NFQUEUE/ {n += $1} END {print n + 0}'
}

# Once decided, a connection stays in the kernel: a listed and an unlisted program's downloads
# each give the queues their first packet only, never their acknowledgements; the engine's own
# dial to the upstream carries its mark and gives them nothing.
test_decided_connections_stay_in_the_kernel() {
  local prog before taken ticks
  for prog in othercurl listedcurl; do
    before=$(queued_packets)
    "$WORK/bin/$prog" -sSN --noproxy '*' --max-time 3 "http://$SERVER_IP/hold" \
      >"$WORK/ticks" 2>/dev/null || true
    taken=$(($(queued_packets) - before))
    ticks=$(grep -c tick "$WORK/ticks" || true)
    [ "$ticks" -ge 10 ] || fail "$prog: only $ticks ticks came in 3 s"
    [ "$taken" -le 1 ] || fail "$prog: one connection of $ticks ticks put $taken packets in the queues"
  done
}

# start_local_forwarder <listen port> <source port>: a local SOCKS5 upstream proxy on 127.0.0.1
# that hands each request on to danted, from the given source port while that port is free. It
# answers the greeting itself and dials danted only once a request comes, so a connection that the
# engine readies ahead for a later client holds no port, and the first request's connection is the
# one from the port. It ends its side of a connection with a reset, so that port is free at once
# instead of waiting out TIME_WAIT.
start_local_forwarder() {
  cat >"$WORK/forwarder.py" <<'EOF'
import select, socket, struct, sys, threading

listen, up_host, up_port, own = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data

def serve(c):
    u = socket.socket()
    u.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    try:
        _, count = recv_exactly(c, 2)
        recv_exactly(c, count)
        c.sendall(b"\x05\x00")
        request = c.recv(65536)
        if not request:
            return
        # Only a CONNECT takes the port: the engine's probe of a new server (a UDP association,
        # closed at once) would otherwise race the download for it.
        if request[1:2] == b"\x01":
            try:
                u.bind(("", own))
            except OSError:
                pass
        print("from", c.getpeername(), "out of port", u.getsockname()[1], flush=True)
        u.connect((up_host, up_port))
        u.sendall(b"\x05\x01\x00")
        recv_exactly(u, 2)
        u.sendall(request)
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
  [ -n "$(ss -Htn "sport = :$port")" ] ||
    fail "the local proxy's connection is not from port $port: $(cat "$WORK/forwarder.log")"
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

# start_local_socks <port>: a SOCKS proxy on this machine's loopback, as a user runs one; its own
# connections are an unlisted program's.
start_local_socks() {
  microsocks -i 127.0.0.1 -p "$1" >"$WORK/local-socks-$1.log" 2>&1 &
  PIDS+=($!)
  wait_for 30 bash -c "ss -Htln 'sport = :$1' | grep -q ." ||
    fail "the local SOCKS proxy did not listen on $1"
}

# expect_captured_through <what> <curl args...>: a listed program that talks to a local proxy
# reaches the server through the upstream once the engine has read the setting (every 2 s).
expect_captured_through() {
  local what=$1 got deadline=$((SECONDS + 20))
  shift
  while :; do
    got=$("$WORK/bin/listedcurl" -sS --max-time 20 "$@" "http://$SERVER_IP/" 2>&1 || true)
    if [ "$got" = "$DANTE_OUT_IP" ] || [ "$SECONDS" -ge "$deadline" ]; then break; fi
    sleep 0.2
  done
  [ "$got" = "$DANTE_OUT_IP" ] || fail "$what: the server saw '$got', want '$DANTE_OUT_IP'"
}

# A listed program whose environment names a proxy on 127.0.0.1: while it runs, its connections
# to that proxy are captured like direct ones. The long-running copy holds no connection, so the
# reset that follows the discovery leaves it running.
test_a_proxy_in_a_listed_programs_environment_is_captured() {
  local port holder got logs="$WORK"/conf/QuenlarkEngineData/logs off
  port=$(free_port)
  start_local_socks "$port"
  got=$(all_proxy="socks5h://127.0.0.1:$port" "$WORK/bin/othercurl" -sS --max-time 20 \
    "http://$SERVER_IP/" 2>&1 || true)
  [ "$got" = "$CLIENT_IP" ] || fail "an unlisted program through the local proxy: the server saw '$got'"
  # Blocked opening a FIFO that nobody writes: alive, and without a connection of its own.
  mkfifo "$WORK/env-holder.fifo"
  all_proxy="socks5h://tester:$RANDOM$RANDOM@127.0.0.1:$port" \
    "$WORK/bin/listedsocat" -u "OPEN:$WORK/env-holder.fifo" /dev/null &
  holder=$!
  expect_captured_through "all_proxy of a listed program" --proxy "socks5h://127.0.0.1:$port"
  wait_for 10 grep -qF "env/all_proxy enable=true server=\"127.0.0.1:$port\"" "$logs"/run_*.log ||
    fail "the environment's proxy was not logged"
  grep -q 'tester:' "$logs"/run_*.log && fail "the proxy's user name and password reached the log"
  off=$(cat "$logs"/run_*.log | grep -c "系统代理未启用或解析为空" || true)
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  wait_for 10 bash -c "[ \$(cat '$logs'/run_*.log | grep -c '系统代理未启用或解析为空') -gt $off ]" ||
    fail "the proxy was not forgotten once its program ended"
}

# The desktop's own settings: GNOME's (keyfile backend in the engine's configuration folder),
# then KDE's file beside them.
test_a_desktop_proxy_setting_is_captured() {
  local port gs=(env XDG_CONFIG_HOME="$WORK/conf" GSETTINGS_BACKEND=keyfile gsettings)
  port=$(free_port)
  start_local_socks "$port"
  "${gs[@]}" set org.gnome.system.proxy.socks host 127.0.0.1
  "${gs[@]}" set org.gnome.system.proxy.socks port "$port"
  "${gs[@]}" set org.gnome.system.proxy mode manual
  expect_captured_through "GNOME's SOCKS proxy" --proxy "socks5h://127.0.0.1:$port"
  "${gs[@]}" set org.gnome.system.proxy mode none

  port=$(free_port)
  start_local_socks "$port"
  printf '[Proxy Settings]\nProxyType=1\nsocksProxy=socks://127.0.0.1 %s\n' "$port" \
    >"$WORK/conf/kioslaverc"
  expect_captured_through "KDE's SOCKS proxy" --proxy "socks5h://127.0.0.1:$port"
  rm -f "$WORK/conf/kioslaverc"
  grep -q "gnome/socks enable=true server=\"127.0.0.1:" "$WORK"/conf/QuenlarkEngineData/logs/run_*.log ||
    fail "GNOME's proxy was not logged"
}

# A PAC file of this machine, as GNOME's settings name it (file:///...): its proxy is captured.
test_a_local_pac_file_is_read() {
  local port gs=(env XDG_CONFIG_HOME="$WORK/conf" GSETTINGS_BACKEND=keyfile gsettings)
  port=$(free_port)
  start_local_socks "$port"
  printf 'function FindProxyForURL(url, host) {\n  return "SOCKS5 127.0.0.1:%s; DIRECT";\n}\n' \
    "$port" >"$WORK/local.pac"
  "${gs[@]}" set org.gnome.system.proxy autoconfig-url "file://$WORK/local.pac"
  "${gs[@]}" set org.gnome.system.proxy mode auto
  expect_captured_through "GNOME's local PAC file" --proxy "socks5h://127.0.0.1:$port"
  "${gs[@]}" set org.gnome.system.proxy mode none
  if grep -F "读取 PAC file://$WORK/local.pac 失败" "$WORK"/conf/QuenlarkEngineData/logs/run_*.log; then
    fail "the local PAC file was refused"
  fi
}

# A listed program holding thousands of sockets costs other programs' new connections nothing:
# a connection's owner is read by its socket, not searched for among the listed program's
# descriptors. With that search, each connection took over 10 ms with 2,000 sockets held, and 100
# a second piled up into hundreds of milliseconds of waiting; the bounds leave room for a loaded
# machine's scheduling.
test_held_sockets_of_a_listed_program_leave_other_connects_fast() {
  local held=5000 got p50 p99
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","listedpy"]}'
  hold_listed_sockets "$held"
  got=$(paced_connects 100 3)
  release_listed_sockets
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
  echo "app_capture: while a listed program held $held sockets, unlisted connects at 100 a second: $got"
  p50=$(field p50 "$got")
  p99=$(field p99 "$got")
  [ "$(field failed "$got")" = 0 ] && [ "$p50" != - ] &&
    awk -v a="$p50" -v b="$p99" 'BEGIN {exit !(a < 5 && b < 100)}' ||
    fail "while a listed program held $held sockets, an unlisted program's connects at 100 a second: $got (want none failed, p50 under 5 ms and p99 under 100 ms)"
}

test_fifty_listed_connections_complete() {
  local i got
  for i in $(seq 1 50); do
    # A loose bound: a sanitizer build on a loaded machine is slow, and speed is the bench's.
    got=$(peer_of listedcurl "http://$SERVER_IP/" 20)
    [ "$got" = "$DANTE_OUT_IP" ] || {
      fail "connection $i: the server saw '$got'"
      # What the engine and the upstream said of it, before later checks bury it.
      tail -n 15 "$WORK"/conf/QuenlarkEngineData/logs/run_*.log "$WORK/danted.log" >&2 || true
      return
    }
  done
}

# Stop while a listed program's connection waits on an upstream that never answers: the queue
# rules go, and an unlisted program's traffic flows again, while the dial still hangs.
test_stop_during_a_hanging_dial_frees_traffic_at_once() {
  local silent=1082 hung stopper gone='' got
  inet iptables -w -A INPUT -p tcp --dport "$silent" -j DROP
  expect_ok /set_app_proxy -d "{\"addr\":\"$GATEWAY_IP:$silent\",\"protocol\":\"socks5\"}"
  "$WORK/bin/listedcurl" -sS --noproxy '*' --max-time 30 "http://$SERVER_IP/" >/dev/null 2>&1 &
  hung=$!
  wait_for 10 bash -c "ss -Htn state syn-sent dst $GATEWAY_IP:$silent | grep -q ." ||
    fail "no dial to the silent upstream began"
  curl -sS --noproxy '*' --max-time 60 -o /dev/null "http://$API/stop_app_proxy" &
  stopper=$!
  # Only the chain that takes the unlisted program's packets: reading every table would hold the
  # tables' lock against the engine's own removal. How soon is the bench's; what counts here is
  # that the rules go while the dial still hangs, not once it has ended.
  wait_for 20 bash -c "! iptables -w -t mangle -S ZORVNET_OUT | grep -q NFQUEUE" && gone=1
  [ -n "$gone" ] || fail "the queue rules stayed while stop waited for the dial"
  ss -Htn state syn-sent dst "$GATEWAY_IP:$silent" | grep -q . ||
    fail "the queue rules went only once the dial to the silent upstream had ended"
  got=$(peer_of othercurl "http://$SERVER_IP/" 5)
  [ "$got" = "$CLIENT_IP" ] || fail "an unlisted program during stop: the server saw '$got'"
  # The upstream's port now refuses the dial's next try, so the stop ends soon.
  inet iptables -w -D INPUT -p tcp --dport "$silent" -j DROP
  wait "$stopper" || true
  kill "$hung" 2>/dev/null || true
  wait "$hung" 2>/dev/null || true
  start_capture 1
}

# ticks <file>: how many ticks a held download has written so far.
ticks() { grep -c tick "$1" || true; }

# Stopping capture leaves the relayed connections that are copying to their end: the system keeps
# sending each to the relay's socket once the rules are gone. An unlisted program's download by
# name (relayed straight to the real address) goes on through a stop and a new start; a listed
# program's goes on through the stop, and the new start resets it, as it resets every connection
# the listed programs had open before it.
test_stop_leaves_relayed_connections_to_their_end() {
  local other listed n f
  "$WORK/bin/othercurl" -sSN --noproxy '*' --max-time 60 "http://site.test/hold" \
    >"$WORK/relayed-other.out" 2>&1 &
  other=$!
  "$WORK/bin/listedcurl" -sSN --noproxy '*' --max-time 60 "http://$SERVER_IP/hold" \
    >"$WORK/relayed-listed.out" 2>&1 &
  listed=$!
  wait_for 30 bash -c "grep -q tick '$WORK/relayed-other.out' && grep -q tick '$WORK/relayed-listed.out'" ||
    fail "the relayed downloads did not start"
  expect_ok /stop_app_proxy
  [ -z "$(engine_rules)" ] || fail "rules left after stop: $(engine_rules)"
  for f in relayed-other relayed-listed; do
    n=$(ticks "$WORK/$f.out")
    wait_for 10 bash -c "[ \$(grep -c tick '$WORK/$f.out') -ge $((n + 10)) ]" ||
      fail "$f: the relayed download stopped with capture ($(tail -c 200 "$WORK/$f.out"))"
  done
  start_capture 1
  wait_for 10 bash -c "! kill -0 $listed" ||
    fail "the listed program's download from before the start was not reset"
  n=$(ticks "$WORK/relayed-other.out")
  wait_for 10 bash -c "[ \$(grep -c tick '$WORK/relayed-other.out') -ge $((n + 10)) ]" ||
    fail "the unlisted download stopped at the new start ($(tail -c 200 "$WORK/relayed-other.out"))"
  kill "$other" "$listed" 2>/dev/null || true
  wait "$other" "$listed" 2>/dev/null || true
}

test_stop_removes_every_rule() {
  expect_ok /stop_app_proxy
  local left
  left=$(engine_rules)
  [ -z "$left" ] || fail "rules left after stop: $left"
  expect_peer "$CLIENT_IP" listedcurl "http://$SERVER_IP/"
  expect_peer "$CLIENT_IP" othercurl "http://$SERVER_IP/"
}

# hold_queue <number>: a program that holds that netfilter queue, as another capturing program
# would; prints "bound" once it does.
hold_queue() {
  python3 - "$1" <<'EOF' &
import socket, struct, sys
queue = int(sys.argv[1])
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)  # NETLINK_NETFILTER
s.bind((0, 0))
s.settimeout(10)
# NFQNL_MSG_CONFIG of the queue subsystem, NLM_F_REQUEST | NLM_F_ACK, carrying NFQA_CFG_CMD BIND.
attr = struct.pack("=HHBBH", 8, 1, 1, 0, socket.htons(socket.AF_INET))
body = struct.pack("=BBH", socket.AF_UNSPEC, 0, socket.htons(queue)) + attr
s.send(struct.pack("=IHHII", 16 + len(body), 3 << 8 | 2, 1 | 4, 1, 0) + body)
answer = s.recv(4096)
error = struct.unpack_from("=i", answer, 16)[0]
print("bound" if error == 0 else "error %d" % -error, flush=True)
s.settimeout(None)
while True:
    s.recv(65536)
EOF
  QUEUE_HOLDER=$!
  PIDS+=("$QUEUE_HOLDER")
}

# A start that cannot take its netfilter queue says so, not that a Windows driver failed.
test_a_taken_queue_is_named() {
  hold_queue 23040 >"$WORK/queue-holder.out"
  wait_for 30 grep -q . "$WORK/queue-holder.out" || true
  if ! grep -q bound "$WORK/queue-holder.out"; then
    fail "could not hold queue 23040: $(cat "$WORK/queue-holder.out")"
  else
    # The engine keeps the list it had, so setting the upstream starts capture again.
    local got
    got=$(api /set_app_proxy -d "{\"addr\":\"$GATEWAY_IP:$DANTE_PORT\",\"protocol\":\"socks5\"}")
    [[ "$got" == 500\ *"打开 netfilter 队列失败: bind queue 23040"* ]] ||
      fail "with the queue taken, set_app_proxy answered '$got'"
    expect_peer "$CLIENT_IP" listedcurl "http://$SERVER_IP/"
  fi
  kill "$QUEUE_HOLDER" 2>/dev/null || true
  wait "$QUEUE_HOLDER" 2>/dev/null || true
}

# prog_ids <pid> <hooks|recorder>: the ids of the BPF programs the process holds: its socket hooks,
# or the sender recorder (a socket filter, type 1) that its firewall rules run. grep reads on past
# a descriptor closed since the listing; mawk would stop at it.
prog_ids() {
  local f
  for f in /proc/"$1"/fdinfo/*; do
    { grep -hE '^prog_(type|id):' "$f" 2>/dev/null || true; } | awk -v want="$2" '$1 == "prog_type:" {t = $2}
      $1 == "prog_id:" && t != "" && ((want == "recorder") == (t == 1)) {print $2}'
  done | sort -u
}

# none_loaded <ids...>: none of the BPF programs is loaded any longer.
none_loaded() {
  local id
  for id in "$@"; do
    ! bpftool prog show id "$id" >/dev/null 2>&1 || return 1
  done
}

test_killed_engine_leaves_traffic_flowing() {
  start_capture 1
  expect_peer "$DANTE_OUT_IP" listedcurl "http://$SERVER_IP/"
  local hooks recorder
  mapfile -t hooks < <(prog_ids "$ENGINE" hooks)
  mapfile -t recorder < <(prog_ids "$ENGINE" recorder)
  [ "${#hooks[@]}" -gt 0 ] || fail "the capturing engine holds no BPF program (nothing tested)"
  [ "${#recorder[@]}" = 1 ] || fail "the capturing engine holds ${#recorder[@]} sender recorders, want 1"
  kill -9 "$ENGINE"
  wait "$ENGINE" 2>/dev/null || true
  # The kernel detaches a link once its last descriptor is gone, a moment after the process.
  if ! command -v bpftool >/dev/null; then
    fail "bpftool is missing (scripts/bootstrap installs it)"
  elif ! wait_for 10 none_loaded "${hooks[@]}"; then
    fail "the killed engine's socket hooks stayed loaded: ${hooks[*]}"
  fi
  [ -n "$(engine_rules)" ] || fail "a killed engine left no rules (nothing tested)"
  expect_peer "$CLIENT_IP" listedcurl "http://$SERVER_IP/"
  expect_peer "$CLIENT_IP" othercurl "http://$SERVER_IP/"
  local addr
  addr=$(lookup site.test)
  [ "$addr" = "$SERVER_IP" ] || fail "dig after the kill gave '$addr'"

  # An engine of an earlier release queued from raw OUTPUT; a killed one left that chain too.
  iptables -w -t raw -N ZORVNET_OUT
  iptables -w -t raw -A ZORVNET_OUT ! -o lo -p tcp -j NFQUEUE --queue-num 23040 --queue-bypass
  iptables -w -t raw -I OUTPUT 1 -j ZORVNET_OUT

  start_engine restarted
  start_capture 1
  local jumps
  jumps=$(iptables -w -t mangle -S OUTPUT | grep -c ZORVNET || true)
  [ "$jumps" = 1 ] || fail "want one jump to the engine's chain after restart, got $jumps"
  [ -z "$(iptables -w -t raw -S | grep ZORVNET)" ] ||
    fail "an earlier release's raw chain outlived the restart: $(iptables -w -t raw -S | grep ZORVNET)"
  # The killed engine's rules held its sender recorder; they went at the restart.
  wait_for 10 none_loaded "${recorder[@]}" ||
    fail "the killed engine's sender recorder outlived its rules: ${recorder[*]}"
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

# A datagram whose owner the engine cannot name (here root's, whose descriptors an engine run by
# an ordinary user cannot read) goes on without deciding its flow: a listed program that sends on
# the same addresses a moment later is captured all the same. The port lies below the range the
# system hands out.
test_a_datagram_of_an_unknown_owner_decides_nothing() {
  local port=31777 got deadline
  got=$(echo ping | timeout 20 socat -t 2 - "UDP:$SERVER_IP:$UDP_PORT,sourceport=$port" 2>&1 || true)
  [ "$got" = "$CLIENT_IP" ] || fail "root's datagram: the UDP server saw '$got'"
  # For a second the engine passes the port's datagrams as of an unknown owner without looking.
  deadline=$((SECONDS + 15))
  while :; do
    got=$(echo ping | timeout 20 setpriv --reuid nobody --regid nogroup --clear-groups \
      "$WORK/bin/listedsocat" -t 3 - "UDP:$SERVER_IP:$UDP_PORT,sourceport=$port" 2>&1 || true)
    if [ "$got" = "$DANTE_OUT_IP" ] || [ "$SECONDS" -ge "$deadline" ]; then break; fi
  done
  [ "$got" = "$DANTE_OUT_IP" ] ||
    fail "a listed program on the flow of an unknown owner: the UDP server saw '$got'"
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
  API_AS="setpriv --reuid $user --regid nogroup --clear-groups"
  start_capture 1
  # Without CAP_BPF the kernel refuses the socket hooks: owners are searched for in /proc.
  cat "$WORK"/conf-user/QuenlarkEngineData/logs/run_*.log | grep -qF "内核钩子不可用，套接字归属改为在 /proc 中查找" ||
    fail "the engine without CAP_BPF did not say it searches /proc for owners"
  local got
  got=$(setpriv --reuid "$user" --regid nogroup --clear-groups "$WORK/bin/listedcurl" -sS \
    --noproxy '*' --max-time 5 "http://$SERVER_IP/" 2>&1 || true)
  [ "$got" = "$DANTE_OUT_IP" ] || fail "the user's listed program: the server saw '$got'"
  got=$(setpriv --reuid "$user" --regid nogroup --clear-groups "$WORK/bin/othercurl" -sS \
    --noproxy '*' --max-time 5 "http://$SERVER_IP/" 2>&1 || true)
  [ "$got" = "$CLIENT_IP" ] || fail "the user's unlisted program: the server saw '$got'"
  test_a_datagram_of_an_unknown_owner_decides_nothing
  expect_ok /stop_app_proxy
  [ -z "$(engine_rules)" ] || fail "rules left after the user's engine stopped: $(engine_rules)"
  shutdown_engine
  API_AS=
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
# GNOME's settings live in the engine's configuration folder, where the tests change them.
export GSETTINGS_BACKEND=keyfile
start_overseas_engine
start_capture 1

test_listed_goes_through_upstream
test_socket_hooks_live_while_capture_runs
test_a_reused_local_port_is_decided_afresh
test_one_local_port_to_two_targets
test_names_get_fake_addresses
test_fifty_listed_connections_complete
test_held_sockets_of_a_listed_program_leave_other_connects_fast
test_a_proxy_in_a_listed_programs_environment_is_captured
test_a_desktop_proxy_setting_is_captured
test_a_local_pac_file_is_read
test_a_socket_mark_keeps_choosing_the_route
test_the_users_later_rules_see_answered_packets
test_decided_connections_stay_in_the_kernel
test_isolation_cuts_unlisted_programs
test_udp_of_listed_programs_goes_through_upstream
test_an_ongoing_udp_flow_follows_each_change_of_settings
test_a_change_of_settings_forgets_only_udp_verdicts
test_busy_udp_flows_leave_a_listed_programs_connects_captured
test_a_segmented_udp_send_arrives_as_its_datagrams
test_a_datagram_belongs_to_its_sender
test_a_busy_listed_programs_datagrams_never_leave_directly
test_a_listed_programs_unanswered_flows_are_carried_from_the_start
test_removing_an_application_resets_its_connection
test_a_listed_program_in_another_namespace_is_left_out
test_a_former_local_proxy_port_is_captured
test_stop_during_a_hanging_dial_frees_traffic_at_once
test_stop_leaves_relayed_connections_to_their_end
test_stop_removes_every_rule
test_a_taken_queue_is_named
test_killed_engine_leaves_traffic_flowing
test_capture_without_the_rights_says_how_to_grant_them
test_file_capabilities_grant_capture
test_mainland_captures_only_the_installed_copy_of_a_signed_app

end_engine_checks app_capture
