#!/usr/bin/env bash
# Runs a libFuzzer target for a bounded time on a copy of its seed corpus.
# Any crash, hang or sanitizer report fails the run and leaves its input in
# the work folder, printed below.
set -euo pipefail
target=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds" "$work/corpus"
cd "$work"
export TMPDIR=$work
if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 corpus; then
  for f in crash-* timeout-* leak-* oom-*; do [[ -f $f ]] && { echo "== $f"; od -c "$f" | head -20; }; done
  exit 1
fi
