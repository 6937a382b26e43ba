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
  # A display number nobody uses; the virtual display ends with gatewatch.
  n=99
  while [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done
  echo "No display found: starting gatewatch on a virtual X display (Xvfb :$n)." >&2
  Xvfb ":$n" -screen 0 1280x800x24 >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT INT TERM
  export DISPLAY=":$n"
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
  ./build/gatewatch/gatewatch --db "$db"
  exit $?
fi
exec ./build/gatewatch/gatewatch --db "$db"
