#!/usr/bin/env bash
# Installs what is missing, builds, creates the demo database when there is
# none, and starts gatewatch on it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
# The suite speaks traditional Chinese; days show in that locale's short form.
if [[ -z "${LANG:-}" || "${LANG:-}" == C* || "${LANG:-}" == POSIX ]]; then export LANG=zh_TW.UTF-8; fi
db="${ATTENDANCE_DB:-}"
if [[ -z "$db" ]]; then
  db="sqlite:${XDG_DATA_HOME:-$HOME/.local/share}/attendance/attendance.db"
  if [[ ! -f "${db#sqlite:}" ]]; then
    ./build/attendctl/attendctl --db "$db" demo
  fi
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: starting gatewatch on a virtual X display (Xvfb :99)." >&2
  Xvfb :99 -screen 0 1280x800x24 >/dev/null 2>&1 &
  export DISPLAY=:99
  sleep 1
fi
exec ./build/gatewatch/gatewatch --db "$db"
