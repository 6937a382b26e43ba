#!/usr/bin/env bash
# Peak memory of a long-range summary (5 years x 2,000 staff by default) on
# SQLite and, with ATTENDANCE_TEST_PG set, on PostgreSQL: attendctl as a whole
# process under /usr/bin/time.
#   bench/summary_memory.sh [BUILD_DIR] [STAFF] [YEARS]
set -euo pipefail
build=${1:-build}; staff=${2:-2000}; years=${3:-5}
ctl=$(cd "$build" && pwd)/attendctl/attendctl
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
to=$(date +%F); from=$(date -d "$to - $years years + 1 day" +%F)
measure() { # name url
  "$ctl" --db "$2" demo --staff "$staff" --no-terminals >/dev/null
  local start=$SECONDS
  /usr/bin/time -f "%M" -o "$work/mem" "$ctl" --db "$2" summary --from "$from" --to "$to" >"$work/out"
  printf '%-10s %s, peak %6.1f MB, %d s\n' "$1" "$(cat "$work/out")" "$(($(cat "$work/mem")))e-3" $((SECONDS - start))
}
echo "summary of $staff staff from $from to $to"
measure sqlite "sqlite:$work/a.db"
if [[ -n "${ATTENDANCE_TEST_PG:-}" ]]; then
  schema=bench_mem_$$
  url="$ATTENDANCE_TEST_PG&schema=$schema"
  host=${ATTENDANCE_TEST_PG#*host=}
  psql -h "$host" -U postgres -d attendance_test -qc "CREATE SCHEMA $schema" >/dev/null
  measure postgresql "$url"
  psql -h "$host" -U postgres -d attendance_test -qc "DROP SCHEMA $schema CASCADE" >/dev/null 2>&1
fi
