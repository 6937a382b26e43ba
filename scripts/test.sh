#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite on SQLite and
# on a throwaway PostgreSQL cluster that lives only as long as this script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

pgdir=$(mktemp -d /tmp/attpg.XXXXXX)
trap './scripts/pg-cluster.sh stop "$pgdir"; rm -rf "$pgdir"' EXIT INT TERM
export ATTENDANCE_TEST_PG=$(./scripts/pg-cluster.sh start "$pgdir")
echo "PostgreSQL test cluster: $ATTENDANCE_TEST_PG"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
