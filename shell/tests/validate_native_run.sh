#!/usr/bin/env bash
# The whole self-validation of a shell build against the proxy harness: the report, and the
# credential child reading what the run protected, as this user only.
set -euo pipefail
desktop="$1"
harness="$2"
validation_dir="$3"

fail() { echo "FAIL: $*" >&2; exit 1; }

test_validation_run_passes() {
  mkdir -p "$validation_dir"
  cp "$harness" "$validation_dir/QuenlarkProxyHarness.exe"
  rm -f "$validation_dir/report.json" "$validation_dir/lifecycle.json"
  local rc=0
  "$desktop" --validate-native >/dev/null 2>"$tmp/err" || rc=$?
  [ "$rc" -eq 0 ] || fail "--validate-native exited $rc: $(cat "$validation_dir/report.json" 2>/dev/null)"
  python3 - "$validation_dir/report.json" <<'PY' || fail "report.json is not the passing report"
import json, sys
text = open(sys.argv[1]).read()
report = json.loads(text)
assert report["passed"] is True, report
assert all(report["credentials"].values()), report["credentials"]
assert list(report) == sorted(report), list(report)
assert text.startswith('{\n  "broker": {\n    "apiAllowlistRejection": true,'), text[:60]
assert text.endswith('  "serviceInstalled": false\n}'), text[-40:]
PY
  local mode
  mode=$(stat -c %a "$XDG_CONFIG_HOME/quenlark/user-data.key")
  [ "$mode" = 600 ] || fail "user key file has mode $mode"
}

test_credential_child_reads_the_fixture() {
  "$desktop" --validate-credential-child || fail "credential child refused the run's record"
}

test_credential_child_needs_the_same_user_key() {
  local rc=0
  XDG_CONFIG_HOME="$tmp/other" "$desktop" --validate-credential-child || rc=$?
  [ "$rc" -eq 1 ] || fail "another key read the record (status $rc)"
}

test_credential_child_without_input_fails() {
  rm -f "$validation_dir/credentials.dpapi"
  local rc=0
  "$desktop" --validate-credential-child >"$tmp/out" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] || fail "credential child without input exited $rc"
  [ ! -s "$tmp/out" ] || fail "credential child printed: $(cat "$tmp/out")"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config"
test_validation_run_passes
test_credential_child_reads_the_fixture
test_credential_child_needs_the_same_user_key
test_credential_child_without_input_fails
echo "validate_native_run: ok"
