#!/usr/bin/env bash
# Whole attendctl runs next to the engine's best single bulk statement on the
# same database, same schema, same rows (1,000 staff x 31 days by default,
# the demo installation's last month):
#   summary  vs one INSERT ... SELECT of staff x days left-joined to one
#            grouped read of the punches (group_concat / string_agg);
#   import   vs loading the lines into a staging table (.import / \copy) and
#            one INSERT ... SELECT that parses them, ON CONFLICT DO NOTHING.
# PostgreSQL is measured too when ATTENDANCE_TEST_PG is set (the test
# command's cluster). Each figure is the best of BENCH_RUNS runs (3). Several
# staff counts measure each size in turn (1000 10000 100000: the ratios at 1x,
# 10x and 100x); the import file holds 100 lines per staff member. Beside the
# ratios: the cost per punch and per summary row (flat when the work scales),
# attendctl's peak memory, a team's month (25 staff, --emp) right after a
# whole-site summary, and the summary with every unit's working day from
# 06:00 next to the same site at midnight. BENCH_ENGINES=pg measures PostgreSQL only (100x).
#   bench/bench_commands.sh [BUILD_DIR] [STAFF ...]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
if (($# > 2)); then
  for s in "${@:2}"; do "$0" "$build" "$s"; done
  exit 0
fi
staff=${2:-1000}
ctl=$build/attendctl/attendctl
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
to=$(date +%F); from=$(date -d '-30 days' +%F)
runs=${BENCH_RUNS:-3}
engines=${BENCH_ENGINES:-sqlite,pg}
best() { # command...: best wall time of $runs runs, in seconds
  local b=999999 s e
  for _ in $(seq "$runs"); do
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    b=$(echo "if ($e - $s < $b) $e - $s else $b" | bc -l)
  done
  printf '%.3f' "$b"
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }
# Every department's working day from HH:MM (its teams inherit it).
setDayStarts() { # db-url HH:MM
  "$ctl" --db "$1" units list | awk -F'\t' '$1 ~ /^Root\.[0-9]+$/ {print $1}' | while read -r key; do
    "$ctl" --db "$1" units set-day-start --node "$key" "$2" >/dev/null
  done
}
nightShiftLine() { # engine db-url midnight-seconds reference-command...
  setDayStarts "$2" 06:00
  local shifted ref; shifted=$(best "$ctl" --db "$2" summary --from "$from" --to "$to")
  setDayStarts "$2" 00:00
  ref=$(best "${@:4}")
  echo "summary, $1, every unit's day from 06:00: attendctl $shifted s, at midnight $3 s, ratio $(ratio "$shifted" "$3") (target <= 1.1);" \
       "bulk SQL of the same rule $ref s, ratio $(ratio "$shifted" "$ref") (target <= 1.2)"
}
micro() { echo "scale=2; $1 * 1000000 / $2" | bc -l; } # seconds, count: microseconds each
peak() { # command...: attendctl's peak resident memory, MiB
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null; echo "scale=1; $(cat "$work/rss") / 1024" | bc -l
}
team=(); for i in $(seq 0 24); do team+=(--emp "$(printf '%06d' $((100001 + i * (staff / 25))))"); done
# Record lines of the demo staff for the import: every card, 31 days, about
# three punches a day, none stored yet.
makeLines() { # n file
  awk -v n="$1" 'BEGIN { srand(7); for (i = 0; i < n; i++) {
      card = sprintf("%06d", 100001 + (i % '"$staff"')); day = 1 + int(i / '"$staff"') % 28; slot = int(i / ('"$staff"' * 28));
      printf "%02X%s2402%02d%02d%02d\r\n", 1 + i % 3, card, day, 5 + slot, (i * 7) % 60 } }' > "$2"
}

sqliteSummary="BEGIN IMMEDIATE;
DELETE FROM EmpSheet;
WITH RECURSIVE days(d) AS (SELECT '$from' UNION ALL SELECT date(d, '+1 day') FROM days WHERE d < '$to'),
p AS (SELECT cardid, datadate, group_concat(strftime('%H:%M:%S', datatime) || '[' || MachAddr || ']', '/') AS txt, count(*) AS n
      FROM (SELECT cardid, datadate, datatime, MachAddr FROM InOutReco WHERE datadate BETWEEN '$from' AND '$to' ORDER BY cardid, datadate, datatime, rowid)
      GROUP BY cardid, datadate)
INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum)
SELECT s.EmpID, ' ' || s.Employee, COALESCE(s.Dept, ''), days.d, COALESCE(p.txt, '') || ' ', COALESCE(p.n, 0)
FROM PersInfo s CROSS JOIN days LEFT JOIN p ON p.cardid = s.CardID AND p.datadate = days.d;
COMMIT;"
# The same with every working day from 06:00: a punch before it goes to the
# day before, one of the next calendar day marked 次日.
to1=$(date -d "$to +1 day" +%F)
sqliteShifted="BEGIN IMMEDIATE;
DELETE FROM EmpSheet;
WITH RECURSIVE days(d) AS (SELECT '$from' UNION ALL SELECT date(d, '+1 day') FROM days WHERE d < '$to'),
p AS (SELECT cardid, wd, group_concat(CASE WHEN date(datatime) > wd THEN '次日' ELSE '' END || strftime('%H:%M:%S', datatime) || '[' || MachAddr || ']', '/') AS txt,
             count(*) AS n
      FROM (SELECT cardid, date(datatime, '-360 minutes') AS wd, datatime, MachAddr FROM InOutReco WHERE datadate BETWEEN '$from' AND '$to1'
            ORDER BY cardid, datatime, rowid)
      GROUP BY cardid, wd)
INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum)
SELECT s.EmpID, ' ' || s.Employee, COALESCE(s.Dept, ''), days.d, COALESCE(p.txt, '') || ' ', COALESCE(p.n, 0)
FROM PersInfo s CROSS JOIN days LEFT JOIN p ON p.cardid = s.CardID AND p.wd = days.d;
COMMIT;"
pgShifted="BEGIN;
TRUNCATE EmpSheet;
INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum)
SELECT s.EmpID, ' ' || s.Employee, COALESCE(s.Dept, ''), d::date, COALESCE(p.txt, '') || ' ', COALESCE(p.n, 0)::text
FROM PersInfo s CROSS JOIN generate_series('$from'::date, '$to'::date, '1 day') d
LEFT JOIN (SELECT cardid, wd, string_agg(CASE WHEN datatime::date > wd THEN '次日' ELSE '' END || to_char(datatime, 'HH24:MI:SS') || '[' || MachAddr || ']', '/'
                                         ORDER BY datatime) AS txt, count(*) AS n
           FROM (SELECT cardid, MachAddr, datatime, (datatime - interval '6 hours')::date AS wd FROM InOutReco WHERE datadate BETWEEN '$from' AND '$to1') r
           GROUP BY cardid, wd) p ON p.cardid = s.CardID AND p.wd = d::date;
COMMIT;"
pgSummary="BEGIN;
TRUNCATE EmpSheet;
INSERT INTO EmpSheet (EmpID, EmpName, EmpDept, DateValue, EmpInOut, IOSum)
SELECT s.EmpID, ' ' || s.Employee, COALESCE(s.Dept, ''), d::date, COALESCE(p.txt, '') || ' ', COALESCE(p.n, 0)::text
FROM PersInfo s CROSS JOIN generate_series('$from'::date, '$to'::date, '1 day') d
LEFT JOIN (SELECT cardid, datadate, string_agg(to_char(datatime, 'HH24:MI:SS') || '[' || MachAddr || ']', '/' ORDER BY datatime) AS txt, count(*) AS n
           FROM InOutReco WHERE datadate BETWEEN '$from' AND '$to' GROUP BY cardid, datadate) p ON p.cardid = s.CardID AND p.datadate = d::date;
COMMIT;"
sqliteImport() { # db file
  sqlite3 "$1" <<SQL
CREATE TEMP TABLE stage (line TEXT);
.mode csv
.import '$2' stage
BEGIN IMMEDIATE;
INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime)
SELECT (instr('0123456789ABCDEF', upper(substr(line, 1, 1))) - 1) * 16 + instr('0123456789ABCDEF', upper(substr(line, 2, 1))) - 1,
       substr(line, 3, 6), '20' || substr(line, 9, 2) || '-' || substr(line, 11, 2) || '-' || substr(line, 13, 2),
       '20' || substr(line, 9, 2) || '-' || substr(line, 11, 2) || '-' || substr(line, 13, 2) || ' ' || substr(line, 15, 2) || ':' || substr(line, 17, 2) || ':00'
FROM stage WHERE true ON CONFLICT DO NOTHING;
COMMIT;
SQL
}
pgImport() { # psql-args... file
  local file=${@: -1}
  psql "${@:1:$#-1}" -q <<SQL
CREATE TEMP TABLE stage (line text);
\\copy stage FROM '$file'
INSERT INTO InOutReco (MachAddr, cardid, datadate, datatime)
SELECT ('x' || lpad(substr(line, 1, 2), 8, '0'))::bit(32)::int, substr(line, 3, 6),
       ('20' || substr(line, 9, 6))::date, to_timestamp('20' || substr(line, 9, 10), 'YYYYMMDDHH24MI')::timestamp
FROM stage ON CONFLICT DO NOTHING;
SQL
}

echo "installation: $staff staff, $from to $to"
db=$work/bench.db
if [[ $engines == *sqlite* ]]; then
"$ctl" --db "$db" demo --staff "$staff" --no-terminals >/dev/null
sqlite3 "$db" "DELETE FROM InOutReco WHERE datadate NOT BETWEEN '$from' AND '$to'" 2>/dev/null || true
punches=$(sqlite3 "$db" "SELECT count(*) FROM InOutReco")
ours=$(best "$ctl" --db "$db" summary --from "$from" --to "$to")
ref=$(best sqlite3 "$db" "$sqliteSummary")
echo "summary, SQLite:      attendctl $ours s, bulk SQL $ref s, ratio $(ratio "$ours" "$ref") (target <= 1.2; $punches punches)"
nightShiftLine SQLite "$db" "$ours" sqlite3 "$db" "$sqliteShifted"

lines=$((staff * 100))
makeLines "$lines" "$work/lines.txt"
clearImported() { sqlite3 "$db" "DELETE FROM InOutReco WHERE datadate < '2024-03-01'"; }
ours=$(best bash -c "$(declare -f clearImported); db='$db'; clearImported; '$ctl' --db '$db' import '$work/lines.txt'")
ref=$(best bash -c "$(declare -f clearImported sqliteImport); db='$db'; clearImported; sqliteImport '$db' '$work/lines.txt'")
clear=$(best bash -c "$(declare -f clearImported); db='$db'; clearImported")
echo "import $((lines / 1000))k, SQLite:  attendctl $(echo "$ours - $clear" | bc -l | xargs printf '%.3f') s, bulk SQL $(echo "$ref - $clear" | bc -l | xargs printf '%.3f') s, ratio $(ratio "$(echo "$ours - $clear" | bc -l)" "$(echo "$ref - $clear" | bc -l)") (target <= 1.2)"
fi

if [[ -n "${ATTENDANCE_TEST_PG:-}" ]]; then
  host=${ATTENDANCE_TEST_PG#*host=}; host=${host%%&*}
  dbname=${ATTENDANCE_TEST_PG#*//}; dbname=${dbname#*/}; dbname=${dbname%%\?*}
  schema=bench_cmd_$$
  psqlArgs=(-h "$host" -U postgres -d "$dbname")
  psql "${psqlArgs[@]}" -qc "CREATE SCHEMA $schema"
  trap 'psql "${psqlArgs[@]}" -qc "DROP SCHEMA $schema CASCADE" >/dev/null 2>&1; rm -rf "$work"' EXIT
  url="$ATTENDANCE_TEST_PG&schema=$schema"
  "$ctl" --db "$url" demo --staff "$staff" --no-terminals >/dev/null
  export PGOPTIONS="-c search_path=$schema"
  # Vacuumed and analysed here, so that no autovacuum of the rows just
  # deleted runs under the figures below.
  psql "${psqlArgs[@]}" -qc "DELETE FROM InOutReco WHERE datadate NOT BETWEEN '$from' AND '$to'" -c "VACUUM ANALYZE"
  # The whole site, then a team's month right after it (the previous run's
  # rows still in EmpSheet), each the best of the runs.
  ours=999999; teamBest=999999
  for _ in $(seq "$runs"); do
    s=$(date +%s.%N); "$ctl" --db "$url" summary --from "$from" --to "$to" >/dev/null; e=$(date +%s.%N)
    ours=$(echo "if ($e - $s < $ours) $e - $s else $ours" | bc -l)
    s=$(date +%s.%N); "$ctl" --db "$url" summary --from "$from" --to "$to" "${team[@]}" >/dev/null; e=$(date +%s.%N)
    teamBest=$(echo "if ($e - $s < $teamBest) $e - $s else $teamBest" | bc -l)
  done
  ref=$(best psql "${psqlArgs[@]}" -qc "$pgSummary")
  rows=$((staff * 31))
  printf 'summary, PostgreSQL:  attendctl %.3f s, bulk SQL %.3f s, ratio %s (target <= 1.2); %s us per row\n' "$ours" "$ref" "$(ratio "$ours" "$ref")" "$(micro "$ours" "$rows")"
  printf 'team of 25, a month, right after the whole site: %.3f s\n' "$teamBest"
  # At 10x and more: the same kind of team on a 1,000-staff site, measured
  # alternately with this one (each right after its own whole-site summary),
  # so that the machine's load falls on both alike; the best of at least 3.
  if ((staff > 1000)); then
    small=bench_cmd_small_$$
    psql "${psqlArgs[@]}" -qc "CREATE SCHEMA $small"
    trap 'psql "${psqlArgs[@]}" -qc "DROP SCHEMA $schema CASCADE" -c "DROP SCHEMA $small CASCADE" >/dev/null 2>&1; rm -rf "$work"' EXIT
    smallUrl="$ATTENDANCE_TEST_PG&schema=$small"
    PGOPTIONS= "$ctl" --db "$smallUrl" demo --staff 1000 --no-terminals >/dev/null
    PGOPTIONS="-c search_path=$small" psql "${psqlArgs[@]}" -qc "DELETE FROM InOutReco WHERE datadate NOT BETWEEN '$from' AND '$to'" -c "VACUUM ANALYZE"
    smallTeam=(); for i in $(seq 0 24); do smallTeam+=(--emp "$(printf '%06d' $((100001 + i * 40)))"); done
    bigTeam=999999; smallBest=999999
    for _ in $(seq "$((runs < 3 ? 3 : runs))"); do
      "$ctl" --db "$url" summary --from "$from" --to "$to" >/dev/null
      s=$(date +%s.%N); "$ctl" --db "$url" summary --from "$from" --to "$to" "${team[@]}" >/dev/null; e=$(date +%s.%N)
      bigTeam=$(echo "if ($e - $s < $bigTeam) $e - $s else $bigTeam" | bc -l)
      PGOPTIONS= "$ctl" --db "$smallUrl" summary --from "$from" --to "$to" >/dev/null
      s=$(date +%s.%N); PGOPTIONS= "$ctl" --db "$smallUrl" summary --from "$from" --to "$to" "${smallTeam[@]}" >/dev/null; e=$(date +%s.%N)
      smallBest=$(echo "if ($e - $s < $smallBest) $e - $s else $smallBest" | bc -l)
    done
    printf 'team of 25 right after the whole site, alternated with the same on 1,000 staff: %.3f s against %.3f s, ratio %s (target <= 1.2)\n' \
      "$bigTeam" "$smallBest" "$(ratio "$bigTeam" "$smallBest")"
  fi
  nightShiftLine PostgreSQL "$url" "$(printf '%.3f' "$ours")" psql "${psqlArgs[@]}" -qc "$pgShifted"
  echo "peak memory, whole-site summary: $(peak "$ctl" --db "$url" summary --from "$from" --to "$to") MiB"
  s=$(date +%s.%N); "$ctl" --db "$url" view --from "$from" --to "$to" --option 4 >/dev/null; e=$(date +%s.%N)
  printf 'view of the whole site: %.3f s, peak memory %s MiB\n' "$(echo "$e - $s" | bc -l)" "$(peak "$ctl" --db "$url" view --from "$from" --to "$to" --option 4)"
  # A site past a worksheet's rows is refused with its reason, said here.
  s=$(date +%s.%N); said=$("$ctl" --db "$url" export --from "$from" --to "$to" --option 4 --out "$work/site.xlsx" 2>&1 >/dev/null) || true; e=$(date +%s.%N)
  rm -f "$work/site.xlsx"
  if [[ -z "$said" ]]; then
    printf 'export of the whole site: %.3f s, peak memory %s MiB\n' "$(echo "$e - $s" | bc -l)" "$(peak "$ctl" --db "$url" export --from "$from" --to "$to" --option 4 --out "$work/site.xlsx")"
  else
    printf 'export of the whole site: refused after %.3f s: %s\n' "$(echo "$e - $s" | bc -l)" "$said"
  fi
  rm -f "$work/site.xlsx"
  "$ctl" --db "$url" summary --from "$from" --to "$to" "${team[@]}" >/dev/null
  s=$(date +%s.%N); "$ctl" --db "$url" export --from "$from" --to "$to" --option 4 --out "$work/team.xlsx" >/dev/null; e=$(date +%s.%N)
  printf 'view and export of the team: export %.3f s\n' "$(echo "$e - $s" | bc -l)"
  n=$(psql "${psqlArgs[@]}" -Atc "SELECT count(*) FROM InOutReco")
  makeLines "$n" "$work/pglines.txt"
  pgClear() { psql "${psqlArgs[@]}" -qc "DELETE FROM InOutReco WHERE datadate < '2024-03-01'" -c "VACUUM InOutReco"; }
  ours=0; ref=0; b1=999; b2=999
  for _ in $(seq "$runs"); do
    pgClear; s=$(date +%s.%N); "$ctl" --db "$url" import "$work/pglines.txt" >/dev/null; e=$(date +%s.%N)
    b1=$(echo "if ($e - $s < $b1) $e - $s else $b1" | bc -l)
    pgClear; s=$(date +%s.%N); pgImport "${psqlArgs[@]}" "$work/pglines.txt"; e=$(date +%s.%N)
    b2=$(echo "if ($e - $s < $b2) $e - $s else $b2" | bc -l)
  done
  printf 'import %dk, PostgreSQL: attendctl %.3f s, bulk SQL %.3f s, ratio %s (target <= 1.2); %s us per punch\n' $((n / 1000)) "$b1" "$b2" "$(ratio "$b1" "$b2")" "$(micro "$b1" "$n")"
  pgClear
  echo "peak memory, import: $(peak "$ctl" --db "$url" import "$work/pglines.txt") MiB"
fi
