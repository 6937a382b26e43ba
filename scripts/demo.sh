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
# Demo terminal 3 answers as a networked terminal: an emulated one holding its
# records, for as long as gatewatch runs. A terminals.ini of the site's own is
# left alone.
cfg="${XDG_CONFIG_HOME:-$HOME/.config}/attendance/terminals.ini"
mem="${XDG_DATA_HOME:-$HOME/.local/share}/attendance/terminals/COM2/3.txt"
children=()
stop_children() { for p in "${children[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop_children EXIT INT TERM
if [[ "$db" == sqlite:* && -f "$mem" ]] && { [[ ! -f "$cfg" ]] || grep -q '^; written by demo.sh' "$cfg"; }; then
  listening=$(mktemp)
  ./build/attendctl/attendctl serve-terminal --listen 127.0.0.1:0 --records "$mem" --addr 3 > "$listening" 2>/dev/null &
  children+=($!)
  for _ in $(seq 50); do grep -q '^listening ' "$listening" && break; sleep 0.1; done
  port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$listening")
  rm -f "$listening"
  if [[ -n "$port" ]]; then
    mkdir -p "$(dirname "$cfg")"
    printf '; written by demo.sh: demo terminal 3 is an emulated network terminal\n[terminal-3]\nbackend=network\nhost=127.0.0.1\nport=%s\n' "$port" > "$cfg"
    echo "Demo terminal 3: an emulated network terminal on 127.0.0.1:$port" >&2
  fi
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  # A display number nobody uses; the virtual display ends with gatewatch.
  n=99
  while [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done
  echo "No display found: starting gatewatch on a virtual X display (Xvfb :$n)." >&2
  Xvfb ":$n" -screen 0 1280x800x24 >/dev/null 2>&1 &
  children+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
  ./build/gatewatch/gatewatch --db "$db"
  exit $?
fi
./build/gatewatch/gatewatch --db "$db"
