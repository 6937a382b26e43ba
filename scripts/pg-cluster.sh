#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, reachable only through a
# socket in its own folder (no TCP port to clash with).
#   pg-cluster.sh start DIR   prints the connection URL of a fresh database
#   pg-cluster.sh resume DIR  starts it again after a stop
#   pg-cluster.sh stop DIR    stops it at once, as a crash would
#   pg-cluster.sh standby PRIMARY DIR
#                             a streaming standby of the cluster in PRIMARY,
#                             made with pg_basebackup, started in DIR
#   pg-cluster.sh promote DIR makes the standby in DIR the primary
# PostgreSQL refuses to run as root: as root the cluster runs as the postgres user.
set -euo pipefail
cmd=$1 dir=$2
bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
# Fast and throwaway by default; PG_DURABLE=1 keeps every commit across a crash.
opts="-c listen_addresses= -c max_connections=200"
if [[ "${PG_DURABLE:-}" != 1 ]]; then opts+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"; fi
as_pg() { if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
case $cmd in
start)
  rm -rf "$dir"; mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$dir"; fi
  as_pg "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log"
  as_pg "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir $opts" start >/dev/null
  as_pg "$bindir/createdb" -h "$dir" -U postgres attendance_test
  echo "postgresql://postgres@/attendance_test?host=$dir"
  ;;
resume)
  # Starts an existing cluster again, as after a crash.
  as_pg "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir $opts" start >/dev/null
  ;;
stop)
  if [[ -f "$dir/data/postmaster.pid" ]]; then as_pg "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true; fi
  ;;
standby)
  # Here $2 is the primary's folder and $3 the standby's.
  primary=$2 dir=$3
  rm -rf "$dir"; mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$dir"; fi
  as_pg "$bindir/pg_basebackup" -h "$primary" -U postgres -D "$dir/data" -R -X stream -c fast >"$dir/basebackup.log" 2>&1
  as_pg "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir $opts" start >/dev/null
  ;;
promote)
  as_pg "$bindir/pg_ctl" -D "$dir/data" -w -t 60 promote >/dev/null
  ;;
*) echo "usage: $0 start|resume|stop|promote DIR, or standby PRIMARY DIR" >&2; exit 2 ;;
esac
