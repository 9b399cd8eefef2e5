#!/usr/bin/env bash
# The cost of per-application capture on Linux, capture off against on, against the same peers in
# one run: the capture test's network (a client namespace with the engine and the programs, an
# "internet" one with danted as the upstream), where an HTTP server sends 256 MiB or a few bytes
# and iperf3 takes uploads. Prints the table of figures, each with its target. Needs root.
#   capture.sh <zorvnet>
# With CAPTURE_BENCH_STATEFUL=1 a stateful firewall rule, as most desktops' firewalls have, keeps
# the kernel tracking connections in both ways, so the figures show capture's own cost.
set -euo pipefail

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
TURNS=3
DOWNLOADS=4  # per turn, program and way
CONNECTS=150  # per turn and way
IPERF_PORT=5201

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
  start_server "$BIG_BYTES"
  inet_peer iperf3 -s -B "$SERVER_IP" -p "$IPERF_PORT" >"$WORK/iperf3.log" 2>&1
  wait_for 60 iperf3_listens || {
    echo "capture: FAIL: iperf3 did not listen: $(cat "$WORK/iperf3.log")" >&2
    exit 1
  }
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

capture_on() {
  start_capture 1
  [ "$FAILS" = 0 ] || exit 1
  expect_peer "$DANTE_OUT_IP" listedcurl
  expect_peer "$CLIENT_IP" othercurl
}

capture_off() {
  expect_ok /stop_app_proxy
  [ "$FAILS" = 0 ] || exit 1
  expect_peer "$CLIENT_IP" listedcurl
}

SOCKS=(--socks5-hostname "$GATEWAY_IP:$DANTE_PORT")

# download <program> [curl args...]: MBPS, the best rate of DOWNLOADS 256 MiB downloads in a row;
# one cut short by its time limit still gives its rate. A download takes a fraction of a second,
# so one alone mostly shows what else the machine was doing meanwhile.
download() {
  local prog=$1 out rates=()
  shift
  for _ in $(seq 1 "$DOWNLOADS"); do
    out=$("$WORK/bin/$prog" -sS --max-time 20 -o /dev/null -w '%{speed_download}' "$@" \
      "http://$SERVER_IP/big" 2>/dev/null || true)
    rates+=("$(awk '{printf "%.0f", $1 / 1e6}' <<<"${out:-0}")")
  done
  MBPS=$(best "${rates[@]}")
}

# upload: MBPS, the rate of a 3 s iperf3 upload (iperf3 is an unlisted program).
upload() {
  timeout 30 iperf3 -c "$SERVER_IP" -p "$IPERF_PORT" -t 3 -J --connect-timeout 5000 \
    >"$WORK/iperf3.json" 2>/dev/null || true
  MBPS=$(python3 -c '
import json, sys
try:
    print("%.0f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 8e6))
except Exception:
    print(0)' "$WORK/iperf3.json")
}

# connects <program> <file> [curl args...]: CONNECTS requests in one curl run, each on a
# connection of its own (the server closes after its answer); appends "connect_s total_s" of each
# answered one to the file.
connects() {
  local prog=$1 file=$2
  shift 2
  timeout 120 "$WORK/bin/$prog" -sS --max-time 10 \
    -w '%{stderr}%{http_code} %{time_connect} %{time_total}\n' "$@" \
    "http://$SERVER_IP/?[1-$CONNECTS]" 2>"$WORK/connects.out" >/dev/null || true
  awk '$1 == 200 {print $2, $3}' "$WORK/connects.out" >>"$file"
}

# The engine's CPU time and the wall time, summed over the transfers run by with_engine_cpu.
CPU_TICKS=0
CPU_NS=0
engine_ticks() { sed -E 's/^.*\) //' "/proc/$ENGINE/stat" | awk '{print $12 + $13}'; }
with_engine_cpu() {
  local ticks ns
  ticks=$(engine_ticks)
  ns=$(date +%s%N)
  "$@"
  CPU_NS=$((CPU_NS + $(date +%s%N) - ns))
  CPU_TICKS=$((CPU_TICKS + $(engine_ticks) - ticks))
}

best() { printf '%s\n' "$@" | sort -n | tail -n1; }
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
echo "capture: measuring, $TURNS turns of capture off and on (a few minutes where capture is slow)"

off_dl=() on_dl=() off_ul=() on_ul=() socks_dl=() captured_dl=() socks_rate=() captured_rate=()
for turn in $(seq 1 "$TURNS"); do
  # Connections first: after bulk transfers, danted sets them up more slowly for a while.
  capture_off
  connects othercurl "$WORK/connect.off"
  : >"$WORK/rate"
  connects listedcurl "$WORK/rate" "${SOCKS[@]}"
  socks_rate+=("$(rate "$WORK/rate")")
  download othercurl
  off_dl+=("$MBPS")
  upload
  off_ul+=("$MBPS")
  download listedcurl "${SOCKS[@]}"
  socks_dl+=("$MBPS")

  capture_on
  connects othercurl "$WORK/connect.on"
  : >"$WORK/rate"
  connects listedcurl "$WORK/rate"
  captured_rate+=("$(rate "$WORK/rate")")
  with_engine_cpu download othercurl
  on_dl+=("$MBPS")
  with_engine_cpu upload
  on_ul+=("$MBPS")
  download listedcurl
  captured_dl+=("$MBPS")
  echo "capture: turn $turn of $TURNS (off/on): unlisted download ${off_dl[-1]}/${on_dl[-1]} MB/s," \
    "upload ${off_ul[-1]}/${on_ul[-1]} MB/s; listed download ${socks_dl[-1]}/${captured_dl[-1]}" \
    "MB/s, ${socks_rate[-1]}/${captured_rate[-1]} connections/s"
done
capture_off

cpu=$(awk -v t="$CPU_TICKS" -v hz="$(getconf CLK_TCK)" -v ns="$CPU_NS" \
  'BEGIN {printf "%.1f", (ns > 0 ? 100 * t / hz / (ns / 1e9) : 0)}')

echo "capture: best of $TURNS turns ($DOWNLOADS downloads each); connects over $(wc -l <"$WORK/connect.off") off and" \
  "$(wc -l <"$WORK/connect.on") on; a listed program's figures set capture against danted" \
  "as an explicit SOCKS5 proxy"
table <<EOF
rate|an unlisted program's download (curl, 256 MiB)|$(best "${off_dl[@]}")|$(best "${on_dl[@]}")|MB/s|0.95
rate|an unlisted program's upload (iperf3)|$(best "${off_ul[@]}")|$(best "${on_ul[@]}")|MB/s|0.95
delay|an unlisted program's TCP connect (median)|$(median_ms "$WORK/connect.off")|$(median_ms "$WORK/connect.on")|ms|1
rate|a listed program's download: through capture vs the same danted as an explicit SOCKS5 proxy|$(best "${socks_dl[@]}")|$(best "${captured_dl[@]}")|MB/s|0.8
rate|a listed program's connections per second, same comparison|$(best "${socks_rate[@]}")|$(best "${captured_rate[@]}")|/s|0.5
load|the engine's CPU while an unlisted program transfers at full speed||$cpu|% of a core|5
EOF
