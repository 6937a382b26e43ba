#!/usr/bin/env bash
# Checks the network terminal link against a client nobody here wrote:
#   1. attendctl serve-terminal holds tests/zk/terminal-records.txt;
#   2. node-zklib (from the npm registry, into a temporary folder) reads it
#      over TCP and over UDP: both must equal the record file;
#   3. attendctl collect through backend=network stores exactly those
#      records, over TCP and over UDP, and a second collect adds none;
#   4. a terminal that is not there: exit 1 with a clear message within the
#      configured timeout;
#   5. zkteco-js, a second client, reads a terminal whose users' cards differ
#      from their IDs and whose clock is ten minutes ahead: its records and
#      clock; attendctl collect records the clock's +600 and clock=sync sets
#      it, as zkteco-js then reads;
#   6. node-zklib registered for real-time events receives the punch of a
#      line appended to the records file of serve-terminal --follow.
# Usage: check-protocol.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
attendctl="$build/attendctl/attendctl"
records="$here/terminal-records.txt"
work=$(mktemp -d /tmp/attzk.XXXXXX)
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() { echo "check-protocol: $*" >&2; exit 1; }

expected=$(tr -d '\r' < "$records" | sort)

# A registry that stumbles once gets a second try.
for attempt in 1 2 3; do
  (cd "$work" && npm install --no-audit --no-fund --loglevel=error --prefix "$work/npm" node-zklib@1.3.0 zkteco-js@1.7.2 >/dev/null) && break
  (( attempt < 3 )) || fail "npm install node-zklib zkteco-js failed"
  sleep 5
done

"$attendctl" serve-terminal --listen 127.0.0.1:0 --records "$records" > "$work/serve.out" 2> "$work/serve.err" &
server=$!
for _ in $(seq 100); do grep -q '^listening ' "$work/serve.out" && break; sleep 0.05; done
port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")
[[ -n "$port" ]] || fail "serve-terminal did not start: $(cat "$work/serve.err")"
echo "emulated terminal on 127.0.0.1:$port"

for transport in tcp udp; do
  got=$(node "$here/read-terminal.js" "$work/npm/node_modules" 127.0.0.1 "$port" "$transport" 5 | sort)
  [[ "$got" == "$expected" ]] || { diff <(echo "$expected") <(echo "$got") | head >&2; fail "node-zklib over $transport read other records"; }
  echo "node-zklib over $transport: $(echo "$got" | wc -l) records, the same as the file"
done

export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_CONFIG_HOME/attendance"
terminal() { printf '[terminal-5]\nbackend=network\nhost=127.0.0.1\nport=%s\ntransport=%s\ntimeout=%s\n' "$1" "$2" "$3" > "$XDG_CONFIG_HOME/attendance/terminals.ini"; }
stored() {
  sqlite3 "$1" "SELECT printf('%02X%s%s', MachAddr, cardid, substr(strftime('%Y%m%d%H%M', datatime), 3)) FROM InOutReco" | sort
}
for transport in tcp udp; do
  db="$work/$transport.db"
  "$attendctl" --db "sqlite:$db" init >/dev/null
  terminal "$port" "$transport" 5
  out=$("$attendctl" --db "sqlite:$db" collect --addr 5 --port 1 2>/dev/null)
  [[ "$out" == "機器[5]數據采集成功,記錄總數：300,正確處理記錄數：300" ]] || fail "collect over $transport: $out"
  [[ "$(stored "$db")" == "$expected" ]] || fail "collect over $transport stored other records"
  out=$("$attendctl" --db "sqlite:$db" collect --addr 5 --port 1 2>/dev/null)
  [[ "$out" == "機器[5]數據采集成功,記錄總數：300,正確處理記錄數：0" ]] || fail "second collect over $transport: $out"
  echo "attendctl collect over $transport: the file's 300 records stored, none twice"
done

# The terminal gone: refused at once, or no answer within the timeout.
kill "$server"; wait "$server" 2>/dev/null || true; server=""
for transport in tcp udp; do
  terminal "$port" "$transport" 2
  start=$(date +%s%N)
  set +e
  "$attendctl" --db "sqlite:$work/tcp.db" collect --addr 5 --port 1 > "$work/dead.out" 2> "$work/dead.err"
  rc=$?
  set -e
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  [[ $rc -eq 1 ]] || fail "collect from a dead terminal over $transport exited $rc"
  grep -q "127.0.0.1:$port" "$work/dead.err" || fail "the message names no host and port: $(cat "$work/dead.err")"
  (( ms < 4000 )) || fail "collect from a dead terminal over $transport took $ms ms"
  echo "dead terminal over $transport: exit 1 in $ms ms: $(cat "$work/dead.err")"
done

# Users whose cards differ from their IDs, and a clock ten minutes ahead.
awk '{ id = substr($0, 3, 6) + 0; if (!(id in seen)) { seen[id] = 1; n++; printf "%d,%d,User %d\n", id, 700000 + n, n } }' \
  < <(tr -d '\r' < "$records") > "$work/users.csv"
expected_cards=$(tr -d '\r' < "$records" | awk -F, 'NR == FNR { card[sprintf("%06d", $1)] = $2; next }
  { print substr($0, 1, 2) card[substr($0, 3, 6)] substr($0, 9) }' "$work/users.csv" - | sort)
"$attendctl" serve-terminal --listen 127.0.0.1:0 --records "$records" --users "$work/users.csv" --clock-offset 600 > "$work/serve2.out" 2> "$work/serve2.err" &
server=$!
for _ in $(seq 100); do grep -q '^listening ' "$work/serve2.out" && break; sleep 0.05; done
port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve2.out")
[[ -n "$port" ]] || fail "serve-terminal with users did not start: $(cat "$work/serve2.err")"
clock_near() { # the clock a client read, within five seconds of now plus $2 seconds
  local read; read=$(date -d "$1" +%s) || return 1
  local want=$(( $(date +%s) + $2 )); (( read > want - 5 && read < want + 5 ))
}
read_any() { node "$here/read-any.js" "$work/npm/node_modules" zkteco-js 127.0.0.1 "$port" 5 > "$work/any.out" || fail "zkteco-js could not read the terminal"; }
read_any
[[ "$(tail -n +2 "$work/any.out" | sort)" == "$expected_cards" ]] || fail "zkteco-js read other records"
clock=$(sed -n '1s/^clock //p' "$work/any.out")
clock_near "$clock" 600 || fail "zkteco-js read the clock $clock, not ten minutes ahead"
echo "zkteco-js: $(($(wc -l < "$work/any.out") - 1)) records by the users' cards, the clock ten minutes ahead ($clock)"
db="$work/clock.db"
"$attendctl" --db "sqlite:$db" init >/dev/null
printf '[terminal-5]\nbackend=network\nhost=127.0.0.1\nport=%s\ntimeout=5\nclock=sync\n' "$port" > "$XDG_CONFIG_HOME/attendance/terminals.ini"
"$attendctl" --db "sqlite:$db" collect --addr 5 --port 1 > /dev/null 2> "$work/clock.err" || fail "collect with clock=sync: $(cat "$work/clock.err")"
[[ "$(stored "$db")" == "$expected_cards" ]] || fail "collect stored other records than the users' cards"
offset=$("$attendctl" --db "sqlite:$db" terminals history --limit 1 | cut -f8)
[[ "$offset" =~ ^\+(599|600|601)$ ]] || fail "terminals history gave the clock offset '$offset', not +600"
read_any
clock=$(sed -n '1s/^clock //p' "$work/any.out")
clock_near "$clock" 0 || fail "after clock=sync zkteco-js read the clock $clock"
echo "attendctl collect: clock offset $offset recorded, clock=sync set it ($clock)"
kill "$server"; wait "$server" 2>/dev/null || true; server=""

# A punch told as it is made: node-zklib's real-time API hears of a line
# appended to the file serve-terminal --follow holds.
cp "$records" "$work/live.txt"
"$attendctl" serve-terminal --listen 127.0.0.1:0 --records "$work/live.txt" --follow > "$work/serve3.out" 2> "$work/serve3.err" &
server=$!
for _ in $(seq 100); do grep -q '^listening ' "$work/serve3.out" && break; sleep 0.05; done
port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve3.out")
[[ -n "$port" ]] || fail "serve-terminal --follow did not start: $(cat "$work/serve3.err")"
node "$here/realtime.js" "$work/npm/node_modules" 127.0.0.1 "$port" > "$work/realtime.out" 2> "$work/realtime.err" &
listener=$!
for _ in $(seq 100); do grep -q '^ready' "$work/realtime.out" && break; sleep 0.05; done
grep -q '^ready' "$work/realtime.out" || fail "node-zklib did not register for events: $(cat "$work/realtime.err")"
printf '057654322612170815\r\n' >> "$work/live.txt"
wait "$listener" || fail "node-zklib heard of no punch: $(cat "$work/realtime.err")"
heard=$(sed -n 2p "$work/realtime.out")
[[ "$heard" == "765432 2026-12-17 08:15:00" ]] || fail "node-zklib heard '$heard', not 765432 at 2026-12-17 08:15:00"
echo "node-zklib real-time event: $heard"
# Over UDP the short event of older firmware, as node-zklib's UDP listener takes it.
node "$here/realtime.js" "$work/npm/node_modules" 127.0.0.1 "$port" udp > "$work/realtime-udp.out" 2> "$work/realtime-udp.err" &
listener=$!
for _ in $(seq 100); do grep -q '^ready' "$work/realtime-udp.out" && break; sleep 0.05; done
grep -q '^ready' "$work/realtime-udp.out" || fail "node-zklib over UDP did not register for events: $(cat "$work/realtime-udp.err")"
printf '057654322612170916\r\n' >> "$work/live.txt"
wait "$listener" || fail "node-zklib over UDP heard of no punch: $(cat "$work/realtime-udp.err")"
heard=$(sed -n 2p "$work/realtime-udp.out")
[[ "$heard" == *" 2026-12-17 09:16:00" ]] || fail "node-zklib over UDP heard '$heard', not a punch at 2026-12-17 09:16:00"
echo "node-zklib real-time event over UDP: $heard"
kill "$server"; wait "$server" 2>/dev/null || true; server=""
