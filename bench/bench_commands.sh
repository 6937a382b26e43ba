#!/usr/bin/env bash
# Whole attendctl runs next to the engine's best single bulk statement on the
# same database, same schema, same rows (1,000 staff x 31 days by default,
# the demo installation's last month):
#   summary  vs one INSERT ... SELECT of staff x days left-joined to one
#            grouped read of the punches (group_concat / string_agg);
#   import   vs loading the lines into a staging table (.import / \copy) and
#            one INSERT ... SELECT that parses them, ON CONFLICT DO NOTHING.
# PostgreSQL is measured too when ATTENDANCE_TEST_PG is set (the test
# command's cluster). Each figure is the best of three runs. Several staff
# counts measure each size in turn (1000 10000: the ratios at 1x and 10x);
# the import file holds 100 lines per staff member.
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
best() { # command...: best wall time of three runs, in seconds
  local b=999999 s e
  for _ in 1 2 3; do
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    b=$(echo "if ($e - $s < $b) $e - $s else $b" | bc -l)
  done
  printf '%.3f' "$b"
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }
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
pgSummary="BEGIN;
LOCK TABLE EmpSheet IN EXCLUSIVE MODE;
DELETE FROM EmpSheet;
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
"$ctl" --db "$db" demo --staff "$staff" --no-terminals >/dev/null
sqlite3 "$db" "DELETE FROM InOutReco WHERE datadate NOT BETWEEN '$from' AND '$to'" 2>/dev/null || true
punches=$(sqlite3 "$db" "SELECT count(*) FROM InOutReco")
ours=$(best "$ctl" --db "$db" summary --from "$from" --to "$to")
ref=$(best sqlite3 "$db" "$sqliteSummary")
echo "summary, SQLite:      attendctl $ours s, bulk SQL $ref s, ratio $(ratio "$ours" "$ref") (target <= 1.2; $punches punches)"

lines=$((staff * 100))
makeLines "$lines" "$work/lines.txt"
clearImported() { sqlite3 "$db" "DELETE FROM InOutReco WHERE datadate < '2024-03-01'"; }
ours=$(best bash -c "$(declare -f clearImported); db='$db'; clearImported; '$ctl' --db '$db' import '$work/lines.txt'")
ref=$(best bash -c "$(declare -f clearImported sqliteImport); db='$db'; clearImported; sqliteImport '$db' '$work/lines.txt'")
clear=$(best bash -c "$(declare -f clearImported); db='$db'; clearImported")
echo "import $((lines / 1000))k, SQLite:  attendctl $(echo "$ours - $clear" | bc -l | xargs printf '%.3f') s, bulk SQL $(echo "$ref - $clear" | bc -l | xargs printf '%.3f') s, ratio $(ratio "$(echo "$ours - $clear" | bc -l)" "$(echo "$ref - $clear" | bc -l)") (target <= 1.2)"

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
  psql "${psqlArgs[@]}" -qc "DELETE FROM InOutReco WHERE datadate NOT BETWEEN '$from' AND '$to'"
  ours=$(best "$ctl" --db "$url" summary --from "$from" --to "$to")
  ref=$(best psql "${psqlArgs[@]}" -qc "$pgSummary")
  echo "summary, PostgreSQL:  attendctl $ours s, bulk SQL $ref s, ratio $(ratio "$ours" "$ref") (target <= 1.2)"
  n=$(psql "${psqlArgs[@]}" -Atc "SELECT count(*) FROM InOutReco")
  makeLines "$n" "$work/pglines.txt"
  pgClear() { psql "${psqlArgs[@]}" -qc "DELETE FROM InOutReco WHERE datadate < '2024-03-01'" -c "VACUUM InOutReco"; }
  ours=0; ref=0; b1=999; b2=999
  for _ in 1 2 3; do
    pgClear; s=$(date +%s.%N); "$ctl" --db "$url" import "$work/pglines.txt" >/dev/null; e=$(date +%s.%N)
    b1=$(echo "if ($e - $s < $b1) $e - $s else $b1" | bc -l)
    pgClear; s=$(date +%s.%N); pgImport "${psqlArgs[@]}" "$work/pglines.txt"; e=$(date +%s.%N)
    b2=$(echo "if ($e - $s < $b2) $e - $s else $b2" | bc -l)
  done
  printf 'import %dk, PostgreSQL: attendctl %.3f s, bulk SQL %.3f s, ratio %s (target <= 1.2)\n' $((n / 1000)) "$b1" "$b2" "$(ratio "$b1" "$b2")"
fi
