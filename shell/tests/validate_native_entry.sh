#!/usr/bin/env bash
# The run modes of a shell build without a display: the self-test entry ends with its own
# status, a normal start stops with the startup failure line and status 101.
set -euo pipefail
desktop="$1"

fail() { echo "FAIL: $*" >&2; exit 1; }

test_validate_native_exits_with_its_status() {
  local rc=0
  "$desktop" --validate-native >/dev/null 2>"$tmp/err" || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 1 ] || fail "--validate-native exited $rc, want 0 or 1"
  if grep -q "startup failed" "$tmp/err"; then fail "--validate-native started the shell"; fi
}

test_validate_native_only_counts_first() {
  local rc=0
  "$desktop" --loopback-preview --validate-native >/dev/null 2>"$tmp/err" || rc=$?
  [ "$rc" -eq 101 ] || fail "a later --validate-native exited $rc, want a normal start (101 here)"
}

test_normal_start_without_host_is_fatal() {
  local rc=0
  "$desktop" >/dev/null 2>"$tmp/err" || rc=$?
  [ "$rc" -eq 101 ] || fail "normal start exited $rc, want 101"
  grep -q "^QUENLARK startup failed: " "$tmp/err" || fail "no startup failure line: $(cat "$tmp/err")"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
test_validate_native_exits_with_its_status
test_validate_native_only_counts_first
test_normal_start_without_host_is_fatal
echo "validate_native_entry: ok"
