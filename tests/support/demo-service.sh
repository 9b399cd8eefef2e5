# Sourced by `make run` and the desktop service test: the product's service played on loopback,
# with a demo account that owns one bought IP whose upstream is a local danted (SOCKS5 with a
# login, checked against a passwd file of its own through nss_wrapper), and the engine's control
# plane played by the control peers with an overseas answer, so the engine reaches that upstream
# directly.
#
#   source tests/support/demo-service.sh
#   start_demo_service "$dir" [service port]   # exports QUENLARK_SERVICE_ORIGIN and ZORVNET_*;
#                                              # sets DEMO_EMAIL, DEMO_PASSWORD, DEMO_DANTE_LOG,
#                                              # DEMO_SERVICE_PORT, DEMO_IP_ID
#   stop_demo_service

DEMO_PIDS=()

_demo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd; }

_DEMO_FREE_PORT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/free-port
_demo_free_port() { "$_DEMO_FREE_PORT"; }

_demo_wait() {  # _demo_wait <what> <seconds> <command...>
  local what=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      echo "demo: $what did not become ready" >&2
      return 1
    fi
    sleep 0.1
  done
}

_demo_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

_demo_nss_wrapper() {
  local lib
  for lib in /usr/lib/*/libnss_wrapper.so /usr/lib/libnss_wrapper.so; do
    [ -e "$lib" ] && { echo "$lib"; return 0; }
  done
  echo "demo: libnss_wrapper.so is missing (scripts/bootstrap installs libnss-wrapper)" >&2
  return 1
}

_demo_post() {  # _demo_post <path> <json>
  curl -sf --noproxy '*' -X POST -H 'Content-Type: application/json' --data "$2" \
    "http://127.0.0.1:$DEMO_SERVICE_PORT$1"
}

start_demo_service() {
  local dir=$1 root support
  root=$(_demo_root)
  support=$root/tests/support
  mkdir -p "$dir"
  chmod 700 "$dir"

  DEMO_SERVICE_PORT=${2:-$(_demo_free_port)}
  node "$support/service/server.mjs" "$DEMO_SERVICE_PORT" >"$dir/service.log" 2>&1 &
  DEMO_PIDS+=($!)
  _demo_wait "the stand-in service" 20 grep -q '^service listening' "$dir/service.log" || {
    cat "$dir/service.log" >&2
    return 1
  }

  # The IP's login exists only in danted's own passwd and shadow files.
  local ip_user=ip-demo ip_password hash wrapper dante_port
  ip_password=$(openssl rand -hex 12)
  hash=$(openssl passwd -6 "$ip_password")
  wrapper=$(_demo_nss_wrapper)
  {
    echo "root:x:0:0:root:/root:/bin/sh"
    echo "$ip_user:x:$(id -u):$(id -g):demo:/nonexistent:/bin/false"
    [ "$(id -u)" = 0 ] || echo "$(id -un):x:$(id -u):$(id -g)::/nonexistent:/bin/false"
  } >"$dir/passwd"
  echo "$ip_user:$hash:19000:0:99999:7:::" >"$dir/shadow"
  echo "root:x:0:" >"$dir/group"
  [ "$(id -u)" = 0 ] || echo "$(id -gn):x:$(id -g):" >>"$dir/group"
  dante_port=$(_demo_free_port)
  DEMO_DANTE_LOG=$dir/danted.log
  : >"$DEMO_DANTE_LOG"
  cat >"$dir/danted.conf" <<EOF
logoutput: $DEMO_DANTE_LOG
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
socksmethod: username
clientmethod: none
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect
  log: connect disconnect }
EOF
  LD_PRELOAD=$wrapper NSS_WRAPPER_PASSWD=$dir/passwd NSS_WRAPPER_SHADOW=$dir/shadow \
    NSS_WRAPPER_GROUP=$dir/group danted -f "$dir/danted.conf" -p "$dir/danted.pid" \
    >"$dir/danted.out" 2>&1 &
  DEMO_PIDS+=($!)
  _demo_wait "danted" 20 _demo_accepts "$dante_port" || {
    cat "$dir/danted.out" "$DEMO_DANTE_LOG" >&2
    return 1
  }

  DEMO_EMAIL=demo@quenlark.test
  DEMO_PASSWORD=demo-$(openssl rand -hex 4)
  local account
  account=$(_demo_post /__test/accounts \
    "{\"username\":\"demo\",\"email\":\"$DEMO_EMAIL\",\"password\":\"$DEMO_PASSWORD\"}")
  local user_id
  user_id=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' <<<"$account")
  DEMO_IP_ID=$(_demo_post /__test/static-ips "$(python3 - "$user_id" "$dante_port" "$ip_user" \
    "$ip_password" <<'PY'
import json, sys
user, port, login, password = sys.argv[1:]
print(json.dumps({"userId": int(user), "fields": {
    "proxy_address": "127.0.0.1", "protocol": "socks5", "proxy_port": port,
    "proxy_user": login, "proxy_password": password}}))
PY
  )" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')

  # shellcheck source=control-peers.sh
  source "$support/control-peers.sh"
  start_control_peers "$dir/control" >/dev/null
  local geo='{"body":{"country_code":"US"}}'
  fake_state "{\"geo\":{\"geo1\":$geo,\"geo2\":$geo,\"geo3\":$geo,\"geo4\":$geo,\"geo5\":$geo}}"

  export QUENLARK_SERVICE_ORIGIN="http://127.0.0.1:$DEMO_SERVICE_PORT"
}

stop_demo_service() {
  local pid
  stop_control_peers 2>/dev/null || true
  for pid in "${DEMO_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  DEMO_PIDS=()
}
