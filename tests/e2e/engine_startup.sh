#!/usr/bin/env bash
# Starts the real engine and checks what a start leaves behind: the printed log folder, the first
# log line, the state database and its folders, and the exit status of a failed start.
set -euo pipefail

source "$(dirname "$0")/../support/engine-e2e.sh"
enter_loopback_netns "$@"

BIN=$(realpath "${1:?usage: engine_startup.sh <path to zorvnet>}")
WORK=$(mktemp -d)
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# No test may reach an outside host, and the store key is the installation's own.
unset ZORVNET_STORE_KEY
export ZORVNET_REMOTE_CONFIG_ORIGIN=http://127.0.0.1:9
export ZORVNET_EXIT_COUNTRY_ENDPOINT=http://127.0.0.1:9/
export ZORVNET_COUNTRY_LOOKUP_ENDPOINTS=http://127.0.0.1:9/
export ZORVNET_CONTROL_RESOLVERS=127.0.0.1:9

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

port_announced() { grep -q '^local_http_port=' "$1"; }

mode_of() { stat -c %a "$1"; }

schema_ready() {
  [ -f "$1" ] && sqlite3 "$1" .tables | grep -qw proxy_mapping
}

first_line_written() {
  local f
  f=$(ls "$1"/run_*.log 2>/dev/null | head -n1)
  [ -n "$f" ] && grep -q 'zorvnet started' "$f"
}

# start_engine <config folder> <name>: runs the engine in the background, its pid in PIDS.
start_engine() {
  XDG_CONFIG_HOME=$1 "$BIN" >"$WORK/$2.out" 2>"$WORK/$2.err" &
  PIDS+=($!)
}

# run_engine <config folder> <name>: runs the engine to its end; prints the exit status.
run_engine() {
  local rc=0
  XDG_CONFIG_HOME=$1 timeout 30 "$BIN" >"$WORK/$2.out" 2>"$WORK/$2.err" || rc=$?
  echo "$rc"
}

test_start_prints_logs_path_and_creates_state() {
  local conf="$WORK/ok" data="$WORK/ok/QuenlarkEngineData"
  mkdir -p "$conf"
  start_engine "$conf" ok
  local pid=${PIDS[-1]}
  if ! wait_for 30 schema_ready "$data/db/state.db" || ! wait_for 30 first_line_written "$data/logs"; then
    fail "engine did not create its log line and state.db (stdout: $(cat "$WORK/ok.out"))"
    return
  fi
  kill -0 "$pid" 2>/dev/null || fail "engine ended although its start succeeded"

  local out
  out=$(cat "$WORK/ok.out")
  [ "$out" = "logs path: $data/logs" ] || fail "stdout was '$out', want 'logs path: $data/logs'"
  wait_for 30 port_announced "$WORK/ok.err" || fail "no control port line on stderr"
  [[ "$(cat "$WORK/ok.err")" =~ ^local_http_port=[0-9]+$ ]] ||
    fail "stderr was '$(cat "$WORK/ok.err")', want only the control port line"

  local logs=("$data"/logs/run_*.log)
  [ "${#logs[@]}" -eq 1 ] || fail "want one log file, got ${logs[*]}"
  [[ "$(basename "${logs[0]}")" =~ ^run_[0-9]{8}\.log$ ]] || fail "log file named ${logs[0]}"
  local first
  first=$(head -n1 "${logs[0]}")
  [[ "$first" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\|INFO\|\[main\]\ zorvnet\ started$ ]] ||
    fail "first log line was '$first'"
  grep -q 'logs path' "${logs[0]}" && fail "the logs path line reached the log file"

  local tables
  tables=$(sqlite3 "$data/db/state.db" "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name;")
  [ "$tables" = $'index idx_proxy_user\ntable meta\ntable proxy_mapping' ] ||
    fail "state.db holds '$tables'"
  [ "$(mode_of "$data")" = 700 ] || fail "data folder mode $(mode_of "$data")"
  [ "$(mode_of "$data/db")" = 700 ] || fail "db folder mode $(mode_of "$data/db")"
  [ "$(mode_of "$data/db/store.key")" = 600 ] || fail "store.key mode $(mode_of "$data/db/store.key")"

  kill "$pid"
  wait "$pid" 2>/dev/null || true

  # A second start reuses the folders, the database and the installation's key.
  local key
  key=$(cat "$data/db/store.key")
  sqlite3 "$data/db/state.db" "INSERT INTO meta VALUES ('active_user_id', 'alice');"
  start_engine "$conf" again
  pid=${PIDS[-1]}
  if ! wait_for 30 bash -c "[ \$(grep -c 'zorvnet started' '${logs[0]}') -eq 2 ]"; then
    fail "second start logged no start line"
  fi
  kill -0 "$pid" 2>/dev/null || fail "second start ended: $(cat "$WORK/again.out")"
  [ "$(cat "$data/db/store.key")" = "$key" ] || fail "store.key changed on the second start"
  # The control plane's hosts are closed here; only start-up's own errors count.
  grep -E '\|ERROR\|\[(mixed|main)\]' "${logs[0]}" &&
    fail "second start logged a start-up error: $(grep ERROR "${logs[0]}")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

test_blocked_log_folder_logs_to_stdout() {
  local data="$WORK/nolog/QuenlarkEngineData"
  mkdir -p "$data"
  touch "$data/logs"
  start_engine "$WORK/nolog" nolog
  local pid=${PIDS[-1]}
  wait_for 30 grep -q 'zorvnet started' "$WORK/nolog.out" ||
    fail "no start line on stdout with a blocked log folder: $(cat "$WORK/nolog.out")"
  [ "$(head -n1 "$WORK/nolog.out")" = "logs path: $data/logs" ] ||
    fail "first stdout line was '$(head -n1 "$WORK/nolog.out")'"
  wait_for 30 schema_ready "$data/db/state.db" || fail "start-up stopped with a blocked log folder"
  kill -0 "$pid" 2>/dev/null || fail "engine ended with a blocked log folder"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

test_unusable_config_folder_exits_1() {
  touch "$WORK/plainfile"
  local rc
  rc=$(run_engine "$WORK/plainfile" file)
  [ "$rc" = 1 ] || fail "exit status $rc with a file as configuration folder, want 1"
  local want="resolve app data dir: create app data dir: mkdir $WORK/plainfile: Not a directory"
  [ "$(cat "$WORK/file.out")" = "$want" ] || fail "stdout was '$(cat "$WORK/file.out")', want '$want'"
  [ ! -s "$WORK/file.err" ] || fail "stderr not empty: $(cat "$WORK/file.err")"

  rc=$(cd "$WORK" && run_engine relative rel)
  [ "$rc" = 1 ] || fail "exit status $rc with a relative configuration folder, want 1"
  want="resolve app data dir: resolve config dir: path in \$XDG_CONFIG_HOME is relative"
  [ "$(cat "$WORK/rel.out")" = "$want" ] || fail "stdout was '$(cat "$WORK/rel.out")', want '$want'"
  [ ! -e "$WORK/relative" ] || fail "a relative configuration folder was created"
}

# expect_failed_start <name> <log text>: the engine ran to its end with status 1, printed only
# the logs path, logged the text as an ERROR line and gave it to the parent on standard error.
expect_failed_start() {
  local name=$1 text=$2 data="$WORK/$1/QuenlarkEngineData"
  local rc
  rc=$(run_engine "$WORK/$name" "$name")
  [ "$rc" = 1 ] || fail "$name: exit status $rc, want 1"
  [ "$(cat "$WORK/$name.out")" = "logs path: $data/logs" ] ||
    fail "$name: stdout was '$(cat "$WORK/$name.out")'"
  grep -qF "|ERROR|$text" "$data"/logs/run_*.log ||
    fail "$name: no ERROR line '$text' in: $(cat "$data"/logs/run_*.log)"
  grep -qxF "$text" "$WORK/$name.err" ||
    fail "$name: stderr was '$(cat "$WORK/$name.err")', want the line '$text'"
}

test_garbage_state_db_exits_1() {
  mkdir -p "$WORK/garbage/QuenlarkEngineData/db"
  printf 'not a database %.0s\n' {1..300} >"$WORK/garbage/QuenlarkEngineData/db/state.db"
  expect_failed_start garbage "[mixed] init manager: init schema: file is not a database"
}

# A damaged state.db: the start fails with status 1 and says why on stderr, the file is moved
# aside, and the next start comes up with an empty store.
test_damaged_state_db_is_moved_aside() {
  local name
  for name in random truncated; do
    local conf="$WORK/dmg-$name" db="$WORK/dmg-$name/QuenlarkEngineData/db"
    mkdir -p "$db"
    if [ "$name" = random ]; then
      head -c 65536 /dev/urandom >"$db/state.db"
    else
      sqlite3 "$db/state.db" "CREATE TABLE filler (x TEXT);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
        INSERT INTO filler SELECT hex(randomblob(500)) FROM n;
        CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      truncate -s 5000 "$db/state.db"
    fi
    local rc
    rc=$(run_engine "$conf" "dmg-$name")
    [ "$rc" = 1 ] || fail "$name state.db: exit status $rc, want 1"
    grep -q '^\[mixed\] init manager: .*' "$WORK/dmg-$name.err" ||
      fail "$name state.db: no reason on stderr: $(cat "$WORK/dmg-$name.err")"
    local aside=("$db"/state.db.damaged-*)
    [ -f "${aside[0]}" ] || fail "$name state.db: not moved aside: $(ls "$db")"
    grep -qF "damaged database moved to ${aside[0]}" "$WORK/dmg-$name.err" ||
      fail "$name state.db: stderr does not name ${aside[0]}: $(cat "$WORK/dmg-$name.err")"

    start_engine "$conf" "dmg-$name-again"
    local pid=${PIDS[-1]}
    wait_for 30 port_announced "$WORK/dmg-$name-again.err" ||
      fail "$name state.db: the next start did not come up: $(cat "$WORK/dmg-$name-again.err")"
    schema_ready "$db/state.db" || fail "$name state.db: the next start made no fresh store"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
}

test_blocked_db_folder_exits_1() {
  mkdir -p "$WORK/blocked/QuenlarkEngineData"
  touch "$WORK/blocked/QuenlarkEngineData/db"
  expect_failed_start blocked \
    "[mixed] create data dir: mkdir $WORK/blocked/QuenlarkEngineData/db: Not a directory"
}

# A FIFO in place of the store key or the database's journal would block the start for ever;
# the start fails as for a folder in the key's place.
test_key_or_journal_that_is_no_file_exits_1() {
  local db="$WORK/keydir/QuenlarkEngineData/db"
  mkdir -p "$db/store.key"
  expect_failed_start keydir "[mixed] init manager: store key: read $db/store.key: Is a directory"

  db="$WORK/keyfifo/QuenlarkEngineData/db"
  mkdir -p "$db"
  mkfifo "$db/store.key"
  expect_failed_start keyfifo "[mixed] init manager: store key: open $db/store.key: not a regular file"

  db="$WORK/journalfifo/QuenlarkEngineData/db"
  mkdir -p "$db"
  sqlite3 "$db/state.db" "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
  mkfifo "$db/state.db-journal"
  expect_failed_start journalfifo \
    "[mixed] init manager: open sqlite: $db/state.db-journal: not a regular file"
  [ -p "$db/state.db-journal" ] && [ -f "$db/state.db" ] ||
    fail "journalfifo: the database or its journal was moved: $(ls "$db")"
}

test_start_prints_logs_path_and_creates_state
test_blocked_log_folder_logs_to_stdout
test_unusable_config_folder_exits_1
test_garbage_state_db_exits_1
test_damaged_state_db_is_moved_aside
test_blocked_db_folder_exits_1
test_key_or_journal_that_is_no_file_exits_1

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "engine start-up: ok"
