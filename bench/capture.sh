#!/usr/bin/env bash
# The cost of per-application capture on Linux, capture off against on, against the same peers in
# one run: the capture test's network (a client namespace with the engine and the programs, an
# "internet" one with danted as the upstream), where an HTTP server sends 256 MiB or a few bytes
# and iperf3 takes uploads. Prints the table of figures, each with its target, then how long a
# settings change takes while an unlisted program holds thousands of connections, and whether a
# listed program's connects meanwhile are all captured, and the same beside thousands of busy UDP
# flows; an unlisted program's new connections at a steady rate while a listed program holds
# thousands of idle sockets, and in a burst; and one UDP owner lookup among thousands of UDP
# sockets against the whole-table dump it replaced; an unlisted program's new UDP flows beside a
# listed program's thousands of UDP sockets, and its UDP send rate; a listed program's UDP load,
# captured, against the same sent through danted's UDP associations. Needs root.
#   capture.sh <zorvnet>
# CAPTURE_BENCH_ONLY, a list of some of turns, new_connects, updates, busy_udp, udp_owner,
# listed_udp and udp_lookup, runs only those measures (turns: the table of capture off and on).
# With CAPTURE_BENCH_STATEFUL=1 a stateful firewall rule, as most desktops' firewalls have, keeps
# the kernel tracking connections in both ways, so the figures show capture's own cost.
set -euo pipefail

MEASURES=(turns new_connects updates busy_udp udp_owner listed_udp udp_lookup)
for m in ${CAPTURE_BENCH_ONLY:-}; do
  [[ " ${MEASURES[*]} " == *" $m "* ]] || {
    echo "capture: FAIL: CAPTURE_BENCH_ONLY names '$m', not one of: ${MEASURES[*]}" >&2
    exit 2
  }
done
chosen() { [ -z "${CAPTURE_BENCH_ONLY:-}" ] || [[ " $CAPTURE_BENCH_ONLY " == *" $1 "* ]]; }

if [ "$(id -u)" != 0 ]; then
  echo "capture: SKIP: the capture bench needs root (network namespaces and the engine's rules)"
  exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/support/engine-e2e.sh
source "$here/../tests/support/engine-e2e.sh"
# shellcheck source=../tests/e2e/lib/capture_net.sh
source "$here/../tests/e2e/lib/capture_net.sh"
enter_capture_netns "$@"
begin_engine_checks "$@"
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY

BIG_BYTES=$((256 << 20))
# A transfer takes a fraction of a second, so one alone mostly shows what else the machine was
# doing meanwhile: the figures are medians over many, taken in turns of both ways.
TURNS=6
DOWNLOADS=5  # per turn, program and way
CONNECTS=150  # per turn and way
NEW_PROCESSES=8  # one connect each, per turn and way
IPERF_PORT=5201
UPLOADS=3  # of a second each, per turn and way
# The servers on one CPU and the clients on another, the same for both ways: left to the
# scheduler, where they land swings a transfer's rate by half.
read -r -a CPUS < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0))[-2:])')
pin_client=()
[ "${#CPUS[@]}" -lt 2 ] || pin_client=(taskset -c "${CPUS[1]}")
pin_server() { [ "${#CPUS[@]}" -lt 2 ] || taskset -a -pc "${CPUS[0]}" "$1" >/dev/null; }

stop_everything() {
  local status=$?
  stop_engine_checks "$status"
  stop_internet
}
trap stop_everything EXIT

iperf3_listens() { inet ss -Hltn "sport = :$IPERF_PORT" | grep -q .; }

start_bench_peers() {
  start_dnsmasq
  start_danted
  start_connect_sink
  start_server "$BIG_BYTES"
  pin_server "${PIDS[-1]}"
  inet_peer iperf3 -s -B "$SERVER_IP" -p "$IPERF_PORT" >"$WORK/iperf3.log" 2>&1
  wait_for 60 iperf3_listens || {
    echo "capture: FAIL: iperf3 did not listen: $(cat "$WORK/iperf3.log")" >&2
    exit 1
  }
  pin_server "${PIDS[-1]}"
}

# expect_peer <want> <program> [curl args...]: the figures mean nothing when the traffic does not
# take the way they are named after.
expect_peer() {
  local want=$1 prog=$2 got
  shift 2
  got=$("$WORK/bin/$prog" -sS --max-time 20 "$@" "http://$SERVER_IP/" 2>&1 || true)
  [ "$got" = "$want" ] || {
    echo "capture: FAIL: $prog $*: the server saw '$got', want '$want'" >&2
    exit 1
  }
}

CAPTURING=0
capture_on() {
  [ "$CAPTURING" = 0 ] || return 0
  CAPTURING=1
  start_capture 1
  [ "$FAILS" = 0 ] || exit 1
  expect_peer "$DANTE_OUT_IP" listedcurl
  expect_peer "$CLIENT_IP" othercurl
}

capture_off() {
  [ "$CAPTURING" = 1 ] || return 0
  CAPTURING=0
  expect_ok /stop_app_proxy
  [ "$FAILS" = 0 ] || exit 1
  expect_peer "$CLIENT_IP" listedcurl
}

SOCKS=(--socks5-hostname "$GATEWAY_IP:$DANTE_PORT")

# download <program> [curl args...]: RATES, the rates of DOWNLOADS 256 MiB downloads in a row; one
# cut short by its time limit still gives its rate. With UNPINNED=1 the client runs wherever the
# scheduler puts it.
download() {
  local prog=$1 out pin=("${pin_client[@]}")
  [ "${UNPINNED:-}" != 1 ] || pin=()
  RATES=()
  shift
  for _ in $(seq 1 "$DOWNLOADS"); do
    out=$("${pin[@]}" "$WORK/bin/$prog" -sS --max-time 20 -o /dev/null \
      -w '%{speed_download}' "$@" "http://$SERVER_IP/big" 2>/dev/null || true)
    RATES+=("$(awk '{printf "%.0f", $1 / 1e6}' <<<"${out:-0}")")
  done
}

# upload: RATES, the rates of UPLOADS iperf3 uploads (iperf3 is an unlisted program).
upload() {
  RATES=()
  for _ in $(seq 1 "$UPLOADS"); do
    timeout 30 "${pin_client[@]}" iperf3 -c "$SERVER_IP" -p "$IPERF_PORT" -t 1 -J \
      --connect-timeout 5000 >"$WORK/iperf3.json" 2>/dev/null || true
    RATES+=("$(python3 -c '
import json, sys
try:
    print("%.0f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 8e6))
except Exception:
    print(0)' "$WORK/iperf3.json")")
  done
}

# connects <program> <file> [curl args...]: CONNECTS requests in one curl run, each on a
# connection of its own (the server closes after its answer); appends "connect_s total_s" of each
# answered one to the file.
connects() {
  local prog=$1 file=$2
  shift 2
  timeout 120 "${pin_client[@]}" "$WORK/bin/$prog" -sS --max-time 10 \
    -w '%{stderr}%{http_code} %{time_connect} %{time_total}\n' "$@" \
    "http://$SERVER_IP/?[1-$CONNECTS]" 2>"$WORK/connects.out" >/dev/null || true
  awk '$1 == 200 {print $2, $3}' "$WORK/connects.out" >>"$file"
}

# new_process_connects <program> <file>: NEW_PROCESSES requests, each from a program run of its
# own, so that each connection comes from a process the engine has not seen before; appends the
# connect time of each answered one to the file.
new_process_connects() {
  local prog=$1 file=$2 out
  for _ in $(seq 1 "$NEW_PROCESSES"); do
    out=$("${pin_client[@]}" "$WORK/bin/$prog" -sS --max-time 10 -o /dev/null \
      -w '%{http_code} %{time_connect}' "http://$SERVER_IP/" 2>/dev/null || true)
    awk '$1 == 200 {print $2}' <<<"$out" >>"$file"
  done
}

# The engine's CPU time and the wall time, summed over the transfers run by with_engine_cpu.
CPU_TICKS=0
CPU_NS=0
engine_ticks() { sed -E 's/^.*\) //' "/proc/$ENGINE/stat" | awk '{print $12 + $13}'; }
# core_share <ticks> <ns> <decimals>: the engine's share of a core, in per cent, over ns of wall
# time in which it took that many clock ticks.
core_share() {
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v ns="$2" -v d="$3" \
    'BEGIN {printf "%." d "f", (ns > 0 ? 100 * t / hz / (ns / 1e9) : 0)}'
}
with_engine_cpu() {
  local ticks ns
  ticks=$(engine_ticks)
  ns=$(date +%s%N)
  "$@"
  CPU_NS=$((CPU_NS + $(date +%s%N) - ns))
  CPU_TICKS=$((CPU_TICKS + $(engine_ticks) - ticks))
}

median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {printf "%.0f", (NR ? v[int((NR + 1) / 2)] : 0)}'
}
# last <n> <values...>: the median of the last n values.
last() { median "${@: -$1}"; }
rate() { awk '{n++; s += $2} END {printf "%.0f", (s > 0 ? n / s : 0)}' "$1"; }
median_ms() {
  awk '{print $1 * 1000}' "$1" | sort -n |
    awk '{v[NR] = $1} END {printf "%.2f", (NR ? v[int((NR + 1) / 2)] : 0)}'
}

# table: lines "kind|figure|off|on|unit|target" in, the table out. A rate is met when on/off
# reaches the target, a delay when on - off stays within it, a load when on stays within it.
table() {
  awk -F'|' '
    function row(figure, off, on, ratio, target, ok) {
      printf "| %s | %s | %s | %s | %s | %s |\n", figure, off, on, ratio, target,
        (ok ? "met" : "MISSED")
    }
    BEGIN {
      print "| figure | capture off | capture on | ratio | target | |"
      print "|---|---|---|---|---|---|"
    }
    $1 == "rate" {
      r = ($3 > 0 ? $4 / $3 : 0)
      row($2, $3 " " $5, $4 " " $5, sprintf((r >= 0.095 ? "%.2fx" : "%.1gx"), r),
        sprintf("≥ %.2fx", $6), r >= $6)
    }
    $1 == "delay" {
      d = $4 - $3
      row($2, $3 " " $5, $4 " " $5, sprintf("%+.2f %s", d, $5), "≤ +" $6 " " $5, d <= $6)
    }
    $1 == "load" { row($2, "", $4 " " $5, "", "≤ " $6 " " $5, $4 <= $6) }'
}

make_internet
# The test network's firewall drops what the connection tracker finds invalid, which makes the
# kernel track connections with capture off too; without CAPTURE_BENCH_STATEFUL the bench takes
# it away, so capture off is a machine without any stateful rule.
if [ "${CAPTURE_BENCH_STATEFUL:-}" = 1 ]; then
  iptables -w -t filter -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  echo "capture: a stateful firewall rule tracks connections with capture off too"
else
  for hook in INPUT OUTPUT; do
    iptables -w -D "$hook" -m conntrack --ctstate INVALID -j DROP
  done
fi
start_bench_peers
make_clients
start_overseas_engine
! chosen turns ||
  echo "capture: measuring, $TURNS turns of capture off and on (a few minutes where capture is slow)"

off_dl=() on_dl=() off_ul=() on_ul=() socks_dl=() captured_dl=() socks_rate=() captured_rate=()
socks_free=() captured_free=()
measure_off() {
  capture_off
  # Connections first: after bulk transfers, danted sets them up more slowly for a while.
  connects othercurl "$WORK/connect.off"
  new_process_connects othercurl "$WORK/new-connect.off"
  : >"$WORK/rate"
  connects listedcurl "$WORK/rate" "${SOCKS[@]}"
  socks_rate+=("$(rate "$WORK/rate")")
  download othercurl
  off_dl+=("${RATES[@]}")
  upload
  off_ul+=("${RATES[@]}")
  download listedcurl "${SOCKS[@]}"
  socks_dl+=("${RATES[@]}")
  UNPINNED=1 download listedcurl "${SOCKS[@]}"
  socks_free+=("${RATES[@]}")
}
measure_on() {
  capture_on
  connects othercurl "$WORK/connect.on"
  new_process_connects othercurl "$WORK/new-connect.on"
  : >"$WORK/rate"
  connects listedcurl "$WORK/rate"
  captured_rate+=("$(rate "$WORK/rate")")
  with_engine_cpu download othercurl
  on_dl+=("${RATES[@]}")
  with_engine_cpu upload
  on_ul+=("${RATES[@]}")
  download listedcurl
  captured_dl+=("${RATES[@]}")
  UNPINNED=1 download listedcurl
  captured_free+=("${RATES[@]}")
}
# Settings changes while an unlisted program holds HELD established TCP connections, each let
# through by the engine: UPDATES changes in a row, timed by the control API's answer, while a
# listed program connects over and over.
HELD=5000
HOLD_PORT=8080
UPDATES=10

# hold_connections: a server on the internet side that accepts and keeps every connection, and an
# unlisted program holding HELD connections to it; HOLDER is the program.
hold_connections() {
  ulimit -n $((HELD * 2 + 1024))
  inet_peer python3 -c '
import socket, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(4096)
held = []
while True:
    held.append(srv.accept()[0])' "$SERVER_IP" "$HOLD_PORT"
  wait_for 60 inet bash -c "ss -Hltn 'sport = :$HOLD_PORT' | grep -q ." || {
    echo "capture: FAIL: the holding server did not listen" >&2
    exit 1
  }
  mkfifo "$WORK/holder.in"
  python3 -c '
import socket, sys
held = [socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
        for _ in range(int(sys.argv[3]))]
print("held", len(held), flush=True)
sys.stdin.read()' "$SERVER_IP" "$HOLD_PORT" "$HELD" <"$WORK/holder.in" >"$WORK/holder.out" 2>&1 &
  HOLDER=$!
  PIDS+=("$HOLDER")
  exec {HOLDER_IN}>"$WORK/holder.in"
  wait_for 600 grep -q "^held $HELD" "$WORK/holder.out" || {
    echo "capture: FAIL: the unlisted program did not hold $HELD connections: $(cat "$WORK/holder.out")" >&2
    exit 1
  }
}

# listed_connects <file>: a listed program's connects, one after the other until the file
# "$WORK/connects.stop" exists; appends what the server saw of each (or the failure).
listed_connects() {
  while [ ! -e "$WORK/connects.stop" ]; do
    "$WORK/bin/listedcurl" -sS --noproxy '*' --max-time 10 -w '\n' "http://$SERVER_IP/" 2>&1 |
      head -n 1 >>"$1" || true
  done
}

# An unlisted program's new connections at PACED_RATE a second for PACED_SECONDS while a listed
# program holds each of HOLDS idle sockets (capture off first, as the reference), then a burst
# of BURST_RATE a second for BURST_SECONDS; meanwhile a listed program's connects.
PACED_RATE=300
PACED_SECONDS=8
HOLDS=(0 2000 5000)
BURST_RATE=2000
BURST_SECONDS=10

# listed_connect: one connect of a listed program and its answer; prints "<peer> <seconds>".
listed_connect() {
  "$WORK/bin/listedcurl" -sS --noproxy '*' --max-time 10 -w ' %{time_total}\n' \
    "http://$SERVER_IP/" 2>/dev/null | tail -n 1 || true
}

# paced_with_listed <rate> <seconds>: PACED, the unlisted program's summary, and in
# "$WORK/listed" a listed connect's "<peer> <seconds>" every LISTED_EVERY seconds meanwhile (one
# alone mostly shows how the upstream's own processes were scheduled).
LISTED_EVERY=1.5
paced_with_listed() {
  paced_connects "$1" "$2" >"$WORK/paced.out" &
  local connector=$!
  : >"$WORK/listed"
  sleep 0.5
  while kill -0 "$connector" 2>/dev/null; do
    listed_connect >>"$WORK/listed"
    sleep "$LISTED_EVERY"
  done
  wait "$connector" || true
  PACED=$(cat "$WORK/paced.out")
}

measure_new_connects() {
  local held off_p50 ok p50 failed captured tried took slowest
  capture_off
  paced_connects "$PACED_RATE" "$PACED_SECONDS" >"$WORK/paced.out"
  off_p50=$(field p50 "$(cat "$WORK/paced.out")")
  capture_on
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","listedpy"]}'
  {
    echo "capture: an unlisted program's connects at $PACED_RATE a second for $PACED_SECONDS s" \
      "(p50 with capture off: $off_p50 ms) while a listed program holds idle sockets; a listed" \
      "program connects every $LISTED_EVERY s meanwhile"
    echo "| listed program holds | unlisted connects failed or timed out (5 s) | connect p50 / p99 | listed connects meanwhile: through the upstream, median (slowest) | target: none failed, p50 within 1 ms of capture off, listed all through the upstream, median within 0.1 s |"
    echo "|---|---|---|---|---|"
  } >"$WORK/new-connects.txt"
  for held in "${HOLDS[@]}"; do
    [ "$held" = 0 ] || hold_listed_sockets "$held"
    paced_with_listed "$PACED_RATE" "$PACED_SECONDS"
    [ "$held" = 0 ] || release_listed_sockets
    failed=$(field failed "$PACED")
    p50=$(field p50 "$PACED")
    tried=$(wc -l <"$WORK/listed")
    captured=$(awk -v p="$DANTE_OUT_IP" '$1 == p' "$WORK/listed" | wc -l)
    took=$(median_ms <(awk '{print $2}' "$WORK/listed"))
    slowest=$(awk '{print $2 * 1000}' "$WORK/listed" | sort -n | tail -n 1)
    ok=met
    [ "$failed" = 0 ] && [ "$p50" != - ] && [ "$tried" -gt 0 ] && [ "$captured" = "$tried" ] &&
      awk -v p="$p50" -v o="$off_p50" -v t="$took" 'BEGIN {exit !(p - o <= 1 && t <= 100)}' ||
      ok=MISSED
    echo "| $held sockets | $failed of $(field connects "$PACED") | $p50 / $(field p99 "$PACED") ms" \
      "| $captured of $tried, $took ms (${slowest:-?} ms) | $ok |" >>"$WORK/new-connects.txt"
  done

  : >"$WORK/burst-listed"
  local connector captured direct tried ticks ns
  ticks=$(engine_ticks)
  ns=$(date +%s%N)
  paced_connects "$BURST_RATE" "$BURST_SECONDS" >"$WORK/paced.out" &
  connector=$!
  while kill -0 "$connector" 2>/dev/null; do
    listed_connect | awk '{print $1}' >>"$WORK/burst-listed"
    sleep 0.05
  done
  wait "$connector" || true
  ticks=$(core_share "$(($(engine_ticks) - ticks))" "$(($(date +%s%N) - ns))" 0)
  PACED=$(cat "$WORK/paced.out")
  tried=$(wc -l <"$WORK/burst-listed")
  captured=$(grep -cx "$DANTE_OUT_IP" "$WORK/burst-listed" || true)
  direct=$(grep -cx "$CLIENT_IP" "$WORK/burst-listed" || true)
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
  echo "capture: a burst of $BURST_RATE unlisted connects a second for $BURST_SECONDS s:" \
    "$(field failed "$PACED") of $(field connects "$PACED") failed or timed out, p50 / p99" \
    "$(field p50 "$PACED") / $(field p99 "$PACED") ms, the engine at $ticks % of a core; a" \
    "listed program's connects meanwhile:" \
    "$captured of $tried through the upstream, $direct uncaptured, $((tried - captured - direct))" \
    "failed (target: all through the upstream: $([ "$captured" = "$tried" ] && [ "$tried" -gt 0 ] &&
      echo met || echo MISSED))" >>"$WORK/new-connects.txt"
}

# The UDP owner lookup, in the client namespace (the engine's).
measure_udp_lookup() {
  local tool
  tool=$(dirname "$BIN")/../bench/sockowner_lookup
  if [ -x "$tool" ]; then
    "$tool" 3000 >"$WORK/udp-lookup.txt" 2>&1 || true
  else
    echo "capture: SKIP the UDP owner lookup: $tool is not built" >"$WORK/udp-lookup.txt"
  fi
}

measure_updates() {
  capture_on
  hold_connections
  local times=() connector t
  rm -f "$WORK/connects.stop"
  : >"$WORK/update-connects"
  listed_connects "$WORK/update-connects" &
  connector=$!
  for _ in $(seq 1 "$UPDATES"); do
    t=$(curl -sS --noproxy '*' --max-time 60 -o /dev/null -w '%{time_total}' \
      -d '{"mode":1}' "http://$API/set_proxy_mode")
    times+=("$(awk -v t="$t" 'BEGIN {printf "%.0f", t * 1000}')")
  done
  touch "$WORK/connects.stop"
  wait "$connector"
  exec {HOLDER_IN}>&-
  wait "$HOLDER" 2>/dev/null || true
  local captured direct other reached
  captured=$(grep -cx "$DANTE_OUT_IP" "$WORK/update-connects" || true)
  direct=$(grep -cx "$CLIENT_IP" "$WORK/update-connects" || true)
  other=$(($(wc -l <"$WORK/update-connects") - captured - direct))
  reached=$((captured + direct))
  {
  echo "capture: an update with $HELD established unlisted TCP connections takes" \
    "$(median "${times[@]}") ms (median of $UPDATES; slowest $(printf '%s\n' "${times[@]}" | sort -n | tail -n 1) ms)"
  echo "capture: a listed program's connects during the updates: $captured of the $reached that" \
    "reached the server went through the upstream ($(awk -v c="$captured" -v r="$reached" \
    'BEGIN {printf "%.1f", (r ? 100 * c / r : 0)}') %; target all: $([ "$direct" = 0 ] && [ "$reached" -gt 0 ] && echo met || echo MISSED))," \
    "$other cut by the updates' resets of the listed programs' connections"
  } >"$WORK/updates.txt"
}

# Settings changes while an unlisted program keeps BUSY_FLOWS UDP flows busy (one datagram per
# flow every 0.1 s): two that change nothing, one to isolation and one back. Each change is timed
# by the control API's answer; the queues' backlog is sampled throughout; a listed program
# connects during each change and ten times after it, each within CONNECT_LIMIT seconds.
BUSY_FLOWS=3000
CONNECT_LIMIT=3

# queue_peaks <file>: the TCP and UDP queues' largest backlogs, sampled until "<file>.stop" exists.
queue_peaks() {
  local tcp=0 udp=0 t u
  while [ ! -e "$1.stop" ]; do
    read -r t u < <(awk '$1 == 23040 {t = $3} $1 == 23044 {u = $3} END {print t + 0, u + 0}' \
      /proc/net/netfilter/nfnetlink_queue)
    ((t > tcp)) && tcp=$t
    ((u > udp)) && udp=$u
    sleep 0.01
  done
  echo "$tcp $udp" >"$1"
}

# capped_connects <file> [count]: a listed program's connects, each within CONNECT_LIMIT
# seconds, count of them or until "<file>.stop" exists; appends what the server saw of each.
capped_connects() {
  local n=0
  while [ ! -e "$1.stop" ] && [ "$n" -lt "${2:-1000000}" ]; do
    "$WORK/bin/listedcurl" -sS --noproxy '*' --max-time "$CONNECT_LIMIT" -w '\n' \
      "http://$SERVER_IP/" 2>&1 | head -n 1 | sed 's/^curl: (28).*/timeout/' >>"$1" || true
    n=$((n + 1))
  done
}

# tally <file>: "c of n through the upstream, d uncaptured, t timed out, f failed".
tally() {
  local captured direct timeout all
  captured=$(grep -cx "$DANTE_OUT_IP" "$1" || true)
  direct=$(grep -cx "$CLIENT_IP" "$1" || true)
  timeout=$(grep -cx timeout "$1" || true)
  all=$(wc -l <"$1")
  echo "$captured of $all through the upstream, $direct uncaptured, $timeout timed out," \
    "$((all - captured - direct - timeout)) failed"
}

measure_busy_udp() {
  capture_on
  local python flood i mode t connector sampler peaks
  python=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
  cp "$python" "$WORK/bin/udpflood"
  # The flows' datagrams end at the server's door, unanswered, so its own work stays small.
  inet iptables -w -A INPUT -p udp --dport 7009 -j DROP
  rm -f "$WORK/flood.in"
  mkfifo "$WORK/flood.in"
  "$WORK/bin/udpflood" "$CAPTURE_LIB/capture_udp_flood.py" "$SERVER_IP" 7009 \
    "$BUSY_FLOWS" <"$WORK/flood.in" >"$WORK/flood.out" 2>&1 &
  flood=$!
  PIDS+=("$flood")
  exec {FLOOD_IN}>"$WORK/flood.in"
  wait_for 60 grep -q "^flowing" "$WORK/flood.out" || {
    echo "capture: FAIL: the busy UDP flows did not start: $(cat "$WORK/flood.out")" >&2
    exit 1
  }
  # Every flow decided: nothing waits in the queues for a while.
  local quiet=0
  for _ in $(seq 1 240); do
    [ "$(awk '$1 >= 23040 && $1 < 23050 {n += $3} END {print n + 0}' \
      /proc/net/netfilter/nfnetlink_queue)" = 0 ] && quiet=$((quiet + 1)) || quiet=0
    [ "$quiet" -ge 20 ] && break
    sleep 0.05
  done
  : >"$WORK/busy-udp.txt"
  i=0
  for mode in 1 1 3 1; do
    i=$((i + 1))
    rm -f "$WORK/peaks.stop" "$WORK/during.stop"
    : >"$WORK/during"
    : >"$WORK/after"
    queue_peaks "$WORK/peaks" &
    sampler=$!
    capped_connects "$WORK/during" &
    connector=$!
    t=$(curl -sS --noproxy '*' --max-time 60 -o /dev/null -w '%{time_total}' \
      -d "{\"mode\":$mode}" "http://$API/set_proxy_mode")
    touch "$WORK/during.stop"
    wait "$connector"
    capped_connects "$WORK/after" 10
    touch "$WORK/peaks.stop"
    wait "$sampler"
    read -r -a peaks <"$WORK/peaks"
    echo "capture: beside $BUSY_FLOWS busy UDP flows, change $i (mode $mode) took" \
      "$(awk -v t="$t" 'BEGIN {printf "%.0f", t * 1000}') ms; queue peaks TCP ${peaks[0]}," \
      "UDP ${peaks[1]} (of 8192); listed connects during it: $(tally "$WORK/during");" \
      "after it: $(tally "$WORK/after")" >>"$WORK/busy-udp.txt"
  done
  exec {FLOOD_IN}>&-
  wait "$flood" 2>/dev/null || true
}

# An unlisted program's new UDP flows, each a socket of its own whose first datagram waits while
# the engine finds its owner, at UDP_FLOW_RATE a second for UDP_FLOW_SECONDS: capture off as the
# reference, then on, with a listed program holding no sockets and then UDP_HELD bound UDP
# sockets, which the owner lookup has to pass over. Then the program's send rate on one socket,
# as fast as it goes for UDP_SEND_SECONDS, in UDP_SEND_TURNS turns of capture off and on.
UDP_FLOW_RATE=300
UDP_FLOW_SECONDS=8
UDP_HELD=5000
UDP_SEND_PORT=7011
UDP_SEND_SECONDS=3
UDP_SEND_TURNS=4

udp_flows() {
  "$WORK/bin/otherpy" "$CAPTURE_LIB/capture_connects.py" udp "$SERVER_IP" "$UDP_PORT" \
    "$UDP_FLOW_RATE" "$UDP_FLOW_SECONDS"
}

# udp_owner_row <what> <summary> <p50 with capture off>
udp_owner_row() {
  local flows lost p50 direct ok=met
  flows=$(field flows "$2")
  lost=$(field lost "$2")
  p50=$(field p50 "$2")
  direct=$(answered "$CLIENT_IP" "$2")
  [ "$lost" = 0 ] && [ "$direct" = "$flows" ] && [ "$p50" != - ] &&
    awk -v p="$p50" -v o="$3" 'BEGIN {exit !(p - o <= 1)}' || ok=MISSED
  echo "| $1 | $flows | $lost | $p50 / $(field p99 "$2") ms | $direct | $ok |"
}

# udp_send_rate: SENT, the thousands of datagrams a second one run sent.
udp_send_rate() {
  SENT=$("${pin_client[@]}" "$WORK/bin/otherpy" "$CAPTURE_LIB/capture_connects.py" udp-send \
    "$SERVER_IP" "$UDP_SEND_PORT" "$UDP_SEND_SECONDS" | awk '{printf "%.0f", $4 / 1000}')
}

measure_udp_owner() {
  local off on_free on_held off_p50
  capture_off
  off=$(udp_flows)
  off_p50=$(field p50 "$off")
  capture_on
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","listedpy"]}'
  on_free=$(udp_flows)
  hold_listed_sockets "$UDP_HELD" udp
  on_held=$(udp_flows)
  release_listed_sockets
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
  {
    echo "capture: an unlisted program's new UDP flows at $UDP_FLOW_RATE a second for" \
      "$UDP_FLOW_SECONDS s, each a socket of its own sending one datagram and waiting 5 s for" \
      "the answer"
    echo "| | flows | lost (no answer in 5 s) | first answer p50 / p99 | answered direct | target: none lost, all direct, p50 within 1 ms of capture off |"
    echo "|---|---|---|---|---|---|"
    udp_owner_row "capture off" "$off" "$off_p50"
    udp_owner_row "capture on, a listed program holds no sockets" "$on_free" "$off_p50"
    udp_owner_row "capture on, a listed program holds $UDP_HELD bound UDP sockets" "$on_held" \
      "$off_p50"
  } >"$WORK/udp-owner.txt"

  # The datagrams end at the server's door, so the receiving side's work stays small.
  inet iptables -w -A INPUT -p udp --dport "$UDP_SEND_PORT" -j DROP
  # The engine's CPU over these sends alone; the turns' own sum is kept for their table.
  local send_off=() send_on=() turn cpu ticks=$CPU_TICKS ns=$CPU_NS
  CPU_TICKS=0
  CPU_NS=0
  for turn in $(seq 1 "$UDP_SEND_TURNS"); do
    # Each way goes first in every other turn.
    if ((turn % 2)); then
      capture_off
      udp_send_rate
      send_off+=("$SENT")
      capture_on
      with_engine_cpu udp_send_rate
      send_on+=("$SENT")
    else
      capture_on
      with_engine_cpu udp_send_rate
      send_on+=("$SENT")
      capture_off
      udp_send_rate
      send_off+=("$SENT")
    fi
  done
  inet iptables -w -D INPUT -p udp --dport "$UDP_SEND_PORT" -j DROP
  cpu=$(core_share "$CPU_TICKS" "$CPU_NS" 1)
  CPU_TICKS=$ticks
  CPU_NS=$ns
  {
    echo "capture: an unlisted program's UDP sends of one byte on one connected socket, as fast" \
      "as it goes for $UDP_SEND_SECONDS s; medians of $UDP_SEND_TURNS turns (off ${send_off[*]}," \
      "on ${send_on[*]})"
    table <<EOF
rate|an unlisted program's UDP sends (python, one socket)|$(median "${send_off[@]}")|$(median "${send_on[@]}")|k/s|0.95
load|the engine's CPU meanwhile||$cpu|% of a core|5
EOF
  } >>"$WORK/udp-owner.txt"
}

# A listed program's UDP load from LOAD_SOCKETS sockets at each of LOAD_ROUNDS rounds a second
# (one datagram per socket a round) for LOAD_SECONDS: captured on flows under way (each socket's
# first datagram answered before the load), captured from cold (every flow's first datagrams
# meet the load, before the engine has decided the flow), and the same sent by the program itself
# through danted's UDP associations with capture off.
LOAD_SOCKETS=200
LOAD_ROUNDS=(50 100 200)
LOAD_SECONDS=8

# udp_load <rounds> [--socks <ip:port>] [--warm]: listedpy's load; prints its summary.
udp_load() {
  timeout 120 "$WORK/bin/listedpy" "$CAPTURE_LIB/capture_udp_load.py" "${@:2}" "$SERVER_IP" \
    "$UDP_PORT" "$LOAD_SOCKETS" "$1" "$LOAD_SECONDS" || echo "sent 0 rate 0 answers 0"
}

measure_listed_udp() {
  local rounds socks=() captured=() cold=() cpus=() ticks ns i sent direct
  capture_off
  for rounds in "${LOAD_ROUNDS[@]}"; do
    socks+=("$(udp_load "$rounds" --socks "$GATEWAY_IP:$DANTE_PORT")")
  done
  capture_on
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat","listedpy"]}'
  for rounds in "${LOAD_ROUNDS[@]}"; do
    ticks=$(engine_ticks)
    ns=$(date +%s%N)
    captured+=("$(udp_load "$rounds" --warm)")
    cpus+=("$(core_share "$(($(engine_ticks) - ticks))" "$(($(date +%s%N) - ns))" 0)")
    cold+=("$(udp_load "$rounds")")
  done
  expect_ok /set_app_proxy_apps -d '{"apps":["listedcurl","listedsocat"]}'
  {
    echo "capture: a listed program's UDP load from $LOAD_SOCKETS sockets for $LOAD_SECONDS s," \
      "captured, beside the same sent by the program through danted's UDP associations" \
      "(capture off); the engine's CPU over the captured run, its setup included"
    echo "| datagrams a second asked | captured: sent (rate) | answered through the upstream | answered direct | the engine's CPU | from cold: through the upstream / direct | through danted's associations: sent (rate) | answered | target: none direct on flows under way |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for i in "${!LOAD_ROUNDS[@]}"; do
      sent=$(field sent "${captured[i]}")
      direct=$(answered "$CLIENT_IP" "${captured[i]}")
      echo "| $((LOAD_SOCKETS * LOAD_ROUNDS[i])) | $sent ($(field rate "${captured[i]}")/s)" \
        "| $(answered "$DANTE_OUT_IP" "${captured[i]}") | $direct | ${cpus[i]} % of a core" \
        "| $(answered "$DANTE_OUT_IP" "${cold[i]}") / $(answered "$CLIENT_IP" "${cold[i]}")" \
        "| $(field sent "${socks[i]}") ($(field rate "${socks[i]}")/s)" \
        "| $(answered "$DANTE_OUT_IP" "${socks[i]}")" \
        "| $([ "$direct" = 0 ] && [ "${sent:-0}" -gt 0 ] && echo met || echo MISSED) |"
    done
  } >"$WORK/listed-udp.txt"
}

chosen turns || TURNS=0
for turn in $(seq 1 "$TURNS"); do
  # Each way goes first in every other turn, so that neither gains from what ran before it.
  if ((turn % 2)); then
    measure_off
    measure_on
  else
    measure_on
    measure_off
  fi
  echo "capture: turn $turn of $TURNS (off/on):" \
    "unlisted download $(last "$DOWNLOADS" "${off_dl[@]}")/$(last "$DOWNLOADS" "${on_dl[@]}") MB/s," \
    "upload $(last "$UPLOADS" "${off_ul[@]}")/$(last "$UPLOADS" "${on_ul[@]}") MB/s;" \
    "listed download $(last "$DOWNLOADS" "${socks_dl[@]}")/$(last "$DOWNLOADS" "${captured_dl[@]}")" \
    "MB/s, unpinned $(last "$DOWNLOADS" "${socks_free[@]}")/$(last "$DOWNLOADS" "${captured_free[@]}")" \
    "MB/s, ${socks_rate[-1]}/${captured_rate[-1]} connections/s"
done
! chosen new_connects || measure_new_connects
! chosen updates || measure_updates
! chosen busy_udp || measure_busy_udp
! chosen udp_owner || measure_udp_owner
! chosen listed_udp || measure_listed_udp
capture_off
! chosen udp_lookup || measure_udp_lookup

if chosen turns; then
  cpu=$(core_share "$CPU_TICKS" "$CPU_NS" 1)

  echo "capture: medians of $TURNS turns ($DOWNLOADS downloads each); connects over $(wc -l <"$WORK/connect.off") off and" \
    "$(wc -l <"$WORK/connect.on") on, new processes' over $(wc -l <"$WORK/new-connect.off") off and" \
    "$(wc -l <"$WORK/new-connect.on") on; a listed program's figures set capture against danted" \
    "as an explicit SOCKS5 proxy"
  table <<EOF
rate|an unlisted program's download (curl, 256 MiB)|$(median "${off_dl[@]}")|$(median "${on_dl[@]}")|MB/s|0.95
rate|an unlisted program's upload (iperf3)|$(median "${off_ul[@]}")|$(median "${on_ul[@]}")|MB/s|0.95
delay|an unlisted program's TCP connect (median)|$(median_ms "$WORK/connect.off")|$(median_ms "$WORK/connect.on")|ms|1
delay|the same, one connect per new process (median)|$(median_ms "$WORK/new-connect.off")|$(median_ms "$WORK/new-connect.on")|ms|1
rate|a listed program's download: through capture vs the same danted as an explicit SOCKS5 proxy|$(median "${socks_dl[@]}")|$(median "${captured_dl[@]}")|MB/s|0.8
rate|the same with client, engine and danted left unpinned|$(median "${socks_free[@]}")|$(median "${captured_free[@]}")|MB/s|0.8
rate|a listed program's connections per second, same comparison|$(median "${socks_rate[@]}")|$(median "${captured_rate[@]}")|/s|0.5
load|the engine's CPU while an unlisted program transfers at full speed||$cpu|% of a core|5
EOF
fi
for f in updates busy-udp new-connects udp-owner listed-udp udp-lookup; do
  [ ! -e "$WORK/$f.txt" ] || cat "$WORK/$f.txt"
done
