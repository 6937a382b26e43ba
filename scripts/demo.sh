#!/usr/bin/env bash
# Installs what is missing, builds the two programs it starts (no tests, no
# benchmarks), and starts gatewatch on a demonstration site of its own: its
# database, settings and Source folder live in a demo folder (DEMO_DIR, by
# default ~/.local/share/attendance-demo), never in the user's own files. Demo
# terminal 3 answers as an emulated network terminal while gatewatch runs;
# what the script started ends with it.
set -euo pipefail
started=$(date +%s)
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DATTENDANCE_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target gatewatch attendctl
ctl="$root/build-demo/attendctl/attendctl"
demo="${DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/attendance-demo}"
mkdir -p "$demo"
# Every setting and file of the suite under the demo folder.
export XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data"
unset ATTENDANCE_DB ATTENDANCE_SOURCE_DIR
# The suite speaks traditional Chinese; days show in that locale's short form.
if [[ -z "${LANG:-}" || "${LANG:-}" == C* || "${LANG:-}" == POSIX ]]; then export LANG=zh_TW.UTF-8; fi
db="sqlite:$demo/attendance.db"
[[ -f "$demo/attendance.db" ]] || "$ctl" --db "$db" demo >/dev/null
children=()
stop_children() { for p in "${children[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop_children EXIT INT TERM
# Demo terminal 3: an emulated network terminal holding its records.
mem="$XDG_DATA_HOME/attendance/terminals/COM2/3.txt"
if [[ -f "$mem" ]]; then
  listening="$demo/serve-terminal.out"
  "$ctl" serve-terminal --listen 127.0.0.1:0 --records "$mem" --addr 3 --follow > "$listening" 2>/dev/null &
  children+=($!)
  for _ in $(seq 50); do grep -q '^listening ' "$listening" && break; sleep 0.1; done
  port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$listening")
  if [[ -n "$port" ]]; then
    mkdir -p "$XDG_CONFIG_HOME/attendance"
    printf '; written by demo.sh: demo terminal 3 is an emulated network terminal\n[terminal-3]\nbackend=network\nhost=127.0.0.1\nport=%s\n' "$port" \
      > "$XDG_CONFIG_HOME/attendance/terminals.ini"
    echo "Demo terminal 3: an emulated network terminal on 127.0.0.1:$port" >&2
  fi
fi
echo "Demo site in $demo; gatewatch starts $(( $(date +%s) - started )) s after the script did." >&2
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  # A display number nobody uses; the virtual display ends with gatewatch.
  n=99
  while [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done
  echo "No display found: starting gatewatch on a virtual X display (Xvfb :$n)." >&2
  Xvfb ":$n" -screen 0 1280x800x24 >/dev/null 2>&1 &
  children+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
fi
"$root/build-demo/gatewatch/gatewatch" --db "$db"
