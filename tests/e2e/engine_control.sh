#!/usr/bin/env bash
# Drives the real engine over its control API the way its parent does: read the port line,
# switch users, add ports, fetch through them, restart, shut down.
#   engine_control.sh <zorvnet>
set -euo pipefail

source "$(dirname "$0")/../support/engine-e2e.sh"
enter_loopback_netns "$@"

begin_engine_checks "$@"

# api <path> [curl args...]: prints "<status> <body>".
api() {
  local path=$1
  shift
  curl -sS --noproxy '*' -o "$WORK/body" -w '%{http_code}' "$@" "http://$API$path" > "$WORK/status"
  echo "$(cat "$WORK/status") $(cat "$WORK/body")"
}

expect_api() {  # expect_api <want "status body"> <path> [curl args...]
  local want=$1
  shift
  local got
  got=$(api "$@")
  [ "$got" = "$want" ] || fail "$1: got '$got', want '$want'"
}

test_envelopes_and_errors() {
  expect_api '200 {"code":0,"message":"success","data":{"user_id":""}}' /active_user
  expect_api '500 {"code":3,"message":"failed to add proxy: no active user, call switch_user first","data":null}' \
    /set_proxy -d '{"addr":"127.0.0.1:1","protocol":"socks5"}'
  expect_api '400 {"code":1,"message":"invalid proxy format","data":null}' /set_proxy -X POST
  expect_api '400 {"code":1,"message":"invalid port","data":null}' '/del_proxy?port=0'
  expect_api '404 {"code":2,"message":"no active user","data":null}' '/del_proxy?port=9'
  expect_api '400 {"code":1,"message":"invalid proxy mode","data":null}' /set_proxy_mode -d '{}'
  expect_api '400 {"code":1,"message":"app proxy not configured, call set_app_proxy first","data":null}' \
    /set_proxy_mode -d '{"mode":3}'
  expect_api '400 {"code":1,"message":"unsupported target proxy protocol: ftp","data":null}' \
    /set_app_proxy -d '{"addr":"h:1","protocol":"ftp"}'
  expect_api '404 404 page not found' /no_such_route
}

test_browser_requests_are_refused() {
  local forbidden='403 {"code":1,"message":"forbidden","data":null}'
  expect_api "$forbidden" /active_user -H 'Origin: http://evil.test'
  expect_api "$forbidden" /active_user -H 'Sec-Fetch-Site: cross-site'
  expect_api "$forbidden" /active_user -H "Host: evil.test:${API##*:}"
  local big
  big=$(head -c 70000 /dev/zero | tr '\0' 'x')
  [ "$(api /set_proxy -d "$big" | cut -c1-3)" = 413 ] || fail "a 70 KB body was not refused"
}

# Another account of the machine reaches the loopback port as well; it must learn nothing (the
# upstream passwords of /list_proxy) and change nothing.
test_another_user_is_refused() {
  local got
  got=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
    curl -sS --noproxy '*' -w ' %{http_code}' "http://$API/switch_user?user_id=intruder" 2>&1 || true)
  [ "$got" = '{"code":1,"message":"forbidden","data":null}'$'\n'' 403' ] ||
    fail "a request as nobody: got '$got', want the 403 answer"
  expect_api '200 {"code":0,"message":"success","data":{"user_id":""}}' /active_user
  wait_for 10 grep -q 'refused a connection of uid 65534' "$WORK"/conf/QuenlarkEngineData/logs/run_*.log ||
    fail "the refusal was not logged"
}

test_proxy_road_and_restart() {
  local target_port socks_port
  target_port=$(free_port)
  mkdir -p "$WORK/site"
  echo "hello through the engine" > "$WORK/site/index.html"
  python3 -m http.server "$target_port" --bind 127.0.0.1 --directory "$WORK/site" \
    >/dev/null 2>&1 &
  PIDS+=($!)
  socks_port=$(free_port)
  local pass
  pass="e2e-$(openssl rand -hex 8)"
  microsocks -i 127.0.0.1 -p "$socks_port" -u e2euser -P "$pass" >/dev/null 2>&1 &
  PIDS+=($!)
  wait_for 60 curl -s -o /dev/null "http://127.0.0.1:$target_port/" || fail "target did not start"

  expect_api '200 {"code":0,"message":"success","data":{"user_id":"u1"}}' '/switch_user?user_id=u1'
  local body port
  body=$(api /set_proxy -d "{\"addr\":\"127.0.0.1:$socks_port\",\"user_name\":\"e2euser\",\"password\":\"$pass\",\"protocol\":\"socks5\"}")
  port=$(echo "$body" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')
  [ -n "$port" ] || { fail "set_proxy answered '$body'"; return; }
  # The same upstream under another protocol is the same port.
  expect_api "200 {\"code\":0,\"message\":\"success\",\"data\":{\"port\":$port}}" /set_proxy \
    -d "{\"ADDR\":\"127.0.0.1:$socks_port\",\"user_name\":\"e2euser\",\"password\":\"$pass\",\"protocol\":\"http\"}"

  local got
  got=$(curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$target_port/") ||
    fail "fetch through the SOCKS5 side failed"
  [ "$got" = "hello through the engine" ] || fail "SOCKS5 fetch gave '$got'"
  got=$(curl -sS --max-time 10 -x "http://127.0.0.1:$port" -p "http://127.0.0.1:$target_port/") ||
    fail "fetch through the HTTP CONNECT side failed"
  [ "$got" = "hello through the engine" ] || fail "CONNECT fetch gave '$got'"

  expect_api "200 {\"code\":0,\"message\":\"success\",\"data\":[{\"port\":$port,\"proxy\":{\"addr\":\"127.0.0.1:$socks_port\",\"user_name\":\"e2euser\",\"password\":\"$pass\",\"protocol\":\"socks5\"}}]}" \
    '/list_proxy?ip=127.0.0.1'
  local stats
  stats=$(api /traffic_stats)
  [[ "$stats" =~ ^200\ \{\"code\":0,\"message\":\"success\",\"data\":\{\"download_bytes_total\":([0-9]+),\"upload_bytes_total\":([0-9]+),\"download_bytes_per_second\":[0-9]+,\"upload_bytes_per_second\":[0-9]+\}\}$ ]] ||
    fail "traffic_stats answered '$stats'"
  [ "${BASH_REMATCH[1]:-0}" -gt 0 ] || fail "no download bytes counted"

  local db="$WORK/conf/QuenlarkEngineData/db/state.db"
  [ "$(sqlite3 "$db" 'select count(*) from proxy_mapping where user_id="u1"')" = 1 ] ||
    fail "want one stored row"
  sqlite3 "$db" 'select password from proxy_mapping' | grep -q -- "$pass" &&
    fail "password stored in clear"
  grep -rq -- "$pass" "$WORK/conf/QuenlarkEngineData/logs" && fail "password reached the log"

  # Shut down: success first, exit status 0 after it.
  expect_api '200 {"code":0,"message":"success","data":null}' /shutdown
  local rc=0
  wait "$ENGINE" || rc=$?
  [ "$rc" = 0 ] || fail "engine exit status $rc after /shutdown, want 0"

  start_engine second
  expect_api '200 {"code":0,"message":"success","data":{"user_id":"u1"}}' /active_user
  got=$(curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$target_port/") ||
    fail "restored port $port does not carry traffic"
  [ "$got" = "hello through the engine" ] || fail "fetch after restart gave '$got'"
  expect_api '200 {"code":0,"message":"success","data":null}' /del_proxy
  expect_api '200 {"code":0,"message":"success","data":[]}' /list_proxy
}

# The soft descriptor limit most sessions hand their programs is far below what a browser's
# connections through a port need: the engine lifts it to the hard limit.
test_descriptor_limit_is_lifted() {
  local soft hard
  read -r soft hard < <(awk '/^Max open files/ {print $4, $5}' "/proc/$ENGINE/limits")
  if [ "$hard" != unlimited ] && [ "$hard" -le 1024 ]; then
    echo "skip: the hard descriptor limit here is $hard" >&2
    return
  fi
  [ "$soft" = "$hard" ] || fail "engine started at a soft limit of 1024 kept $soft (hard $hard)"
}

start_control_peers "$WORK/peers"
# Every geolocation endpoint names an exit outside the mainland: the overseas policy.
fake_state '{"geo":{"geo1":{"body":{"country_code":"US"}},"geo2":{"body":{"country_code":"US"}},"geo3":{"body":{"country_code":"US"}},"geo4":{"body":{"country_code":"US"}},"geo5":{"body":{"country_code":"US"}}}}'
start_engine first "$WORK/conf" prlimit --nofile=1024:
wait_for 30 grep -q 'overseas network' "$WORK"/conf/QuenlarkEngineData/logs/run_*.log ||
  fail "engine did not take the overseas policy"

test_descriptor_limit_is_lifted
test_envelopes_and_errors
test_browser_requests_are_refused
test_another_user_is_refused
test_proxy_road_and_restart

end_engine_checks "engine control"
