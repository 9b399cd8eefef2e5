#!/usr/bin/env bash
# Runs one fuzz target over its committed corpus, then on a fixed number of inputs of its own.
# New inputs go to a throw-away folder; the committed corpus is only read.
set -euo pipefail
bin=${1:?usage: run-fuzz.sh <target> <corpus folder> <runs>}
corpus=${2:?}
runs=${3:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
exec "$bin" -runs="$runs" -seed=1 -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work" "$corpus"
