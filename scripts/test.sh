#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite on SQLite and
# on a throwaway PostgreSQL cluster that lives only as long as this script:
#   1. every test of the normal build;
#   2. the tests without windows again under AddressSanitizer and
#      UndefinedBehaviorSanitizer;
#   3. the record-line fuzzer for a bounded time (ATTENDANCE_FUZZ_SECONDS, 60).
# Extra arguments go to the first ctest run (for example -R summary); with
# them the sanitizer and fuzz stages are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

pgdir=$(mktemp -d /tmp/attpg.XXXXXX)
trap './scripts/pg-cluster.sh stop "$pgdir"; rm -rf "$pgdir"' EXIT INT TERM
# A separate assignment, so that a cluster that does not start stops the run
# here instead of letting every PostgreSQL test skip.
if ! pgurl=$(./scripts/pg-cluster.sh start "$pgdir"); then
  echo "test.sh: the PostgreSQL test cluster did not start (log: $pgdir/server.log, $pgdir/initdb.log):" >&2
  cat "$pgdir/initdb.log" "$pgdir/server.log" 2>/dev/null | tail -20 >&2 || true
  exit 1
fi
if [[ -z "$pgurl" ]]; then
  echo "test.sh: the PostgreSQL test cluster gave no connection URL" >&2
  exit 1
fi
export ATTENDANCE_TEST_PG=$pgurl
echo "PostgreSQL test cluster: $ATTENDANCE_TEST_PG"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
if (($#)); then exit 0; fi

echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DATTENDANCE_SANITIZE=ON -DATTENDANCE_GUI=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzzing the record-line parser and import"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DATTENDANCE_FUZZ=ON -DATTENDANCE_GUI=OFF \
  -DATTENDANCE_FUZZ_SECONDS="${ATTENDANCE_FUZZ_SECONDS:-60}" >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_recoline
ctest --test-dir build-fuzz --output-on-failure -L fuzz
