#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite on SQLite and
# on a throwaway PostgreSQL cluster that lives only as long as this script, in
# this order:
#   1. the house rules: every source file as clang-format writes it, no
#      function of the programs over 120 lines (scripts/function-lengths.py),
#      and the layers kept apart (scripts/check-layers.py: the engines told
#      apart only in their home, includes downwards only, files under 800
#      lines);
#   2. every test of the normal build, on both engines;
#   3. the network terminal link and its emulator against independent clients
#      of the protocol from the npm registry (node-zklib, zkteco-js);
#   4. the install and the Debian package: installed into a temporary prefix,
#      the .deb built, listed, its desktop entries validated, attendctl
#      --version run from the unpacked tree, and lintian;
#   5. the tests without windows again under AddressSanitizer and
#      UndefinedBehaviorSanitizer;
#   6. the record-line fuzzer for a bounded time (ATTENDANCE_FUZZ_SECONDS, 60).
# Extra arguments go to the first ctest run (for example -R summary); with
# them the sanitizer and fuzz stages are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh
echo "== house rules: formatting, function length, layers"
./scripts/check-format.sh
./scripts/function-lengths.py
./scripts/check-layers.py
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

echo "== network terminal protocol, checked with node-zklib"
./tests/zk/check-protocol.sh build

echo "== install and package"
pkgdir=$(mktemp -d /tmp/attpkg.XXXXXX)
trap './scripts/pg-cluster.sh stop "$pgdir"; rm -rf "$pgdir" "$pkgdir"' EXIT INT TERM
cmake --install build --prefix "$pkgdir/prefix" >/dev/null
for f in bin/attendctl bin/gatewatch bin/badgefix share/applications/gatewatch.desktop share/applications/badgefix.desktop \
         share/icons/hicolor/scalable/apps/gatewatch.svg share/man/man1/attendctl.1.gz share/bash-completion/completions/attendctl \
         share/doc/attendance-suite/copyright share/doc/attendance-suite/changelog.gz share/doc/attendance-suite/examples/records-sample.txt \
         lib/systemd/system/attendance-collect.service lib/systemd/system/attendance-collect.timer lib/systemd/system/attendance-watch.service \
         lib/systemd/system/attendance-backup.service lib/systemd/system/attendance-backup.timer; do
  [[ -e "$pkgdir/prefix/$f" ]] || { echo "test.sh: the install lacks $f" >&2; exit 1; }
done
(cd build && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls build/*.deb)
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Depends):'
dpkg-deb -c "$deb" | awk '{print $6}' | grep -E 'bin/|\.desktop|\.1\.gz$|systemd/system/.|doc/attendance-suite/[^/]+$'
dpkg-deb -x "$deb" "$pkgdir/unpacked"
# The package's units run the packaged program.
for unit in "$pkgdir"/unpacked/usr/lib/systemd/system/*.service; do
  grep -q '^ExecStart=/usr/bin/attendctl ' "$unit" || { echo "test.sh: the package's $(basename "$unit") does not run /usr/bin/attendctl" >&2; exit 1; }
done
desktop-file-validate "$pkgdir"/unpacked/usr/share/applications/*.desktop
"$pkgdir/unpacked/usr/bin/attendctl" --version
"$pkgdir/unpacked/usr/bin/attendctl" --help >/dev/null
QT_QPA_PLATFORM=offscreen "$pkgdir/unpacked/usr/bin/gatewatch" --version
# install-deps.sh installs lintian: the package is checked on every run.
lintian --fail-on error,warning "$deb"
# The units are looked after as Debian's systemd helper does it, and the
# machine's settings are configuration files.
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" | grep -q deb-systemd- || { echo "test.sh: the package's $script does not look after the units" >&2; exit 1; }
done
[[ "$(dpkg-deb -I "$deb" conffiles)" == $'/etc/xdg/attendance/database.ini\n/etc/xdg/attendance/terminals.ini\n/etc/attendance/service.ini' ]] \
  || { echo "test.sh: the package's configuration files are not the three settings files" >&2; exit 1; }
# Installed means working: a user of no privilege, with an empty home and the
# package's own sample settings as the machine's, makes the demo site, reads
# a view and the status, and starts gatewatch.
chmod 755 "$pkgdir"
plain=$(mktemp -d /tmp/attplain.XXXXXX)
as_plain() {
  local envs=(HOME="$plain" XDG_CONFIG_DIRS="$pkgdir/unpacked/etc/xdg" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen)
  if [[ $(id -u) == 0 ]]; then chown nobody "$plain"; runuser -u nobody -- env -i "${envs[@]}" "$@"; else env -i "${envs[@]}" "$@"; fi
}
bin="$pkgdir/unpacked/usr/bin"
as_plain "$bin/attendctl" demo >/dev/null || { echo "test.sh: attendctl demo fails for a user with the package's settings" >&2; exit 1; }
viewed=$(as_plain "$bin/attendctl" summary --from "$(date -d '-6 days' +%F)" --to "$(date +%F)" >/dev/null \
  && as_plain "$bin/attendctl" view --from "$(date -d '-6 days' +%F)" --to "$(date +%F)" --option 2) && [[ -n "$viewed" ]] \
  || { echo "test.sh: attendctl summary or view fails for a user with the package's settings" >&2; exit 1; }
as_plain "$bin/attendctl" status >/dev/null || { echo "test.sh: attendctl status fails for a user with the package's settings" >&2; exit 1; }
# Still running after three seconds: it opened the database and shows its window.
rc=0; as_plain timeout 3 "$bin/gatewatch" >/dev/null 2>&1 || rc=$?
[[ $rc == 124 ]] || { echo "test.sh: gatewatch ended at once ($rc) for a user with the package's settings" >&2; exit 1; }
rm -rf "$plain"
echo "the installed programs work for a user of no privilege with the package's settings"
# Where this run may install packages (root, and no running systemd to
# disturb): the package goes on, a unit is enabled as an administrator
# would, and a purge leaves nothing behind.
if [[ $(id -u) == 0 && ! -d /run/systemd/system ]] && ! dpkg-query -W attendance-suite >/dev/null 2>&1; then
  dpkg -i "$deb" >/dev/null
  dpkg -L attendance-suite > "$pkgdir/files"
  systemctl enable attendance-collect.timer 2>/dev/null
  [[ -L /etc/systemd/system/timers.target.wants/attendance-collect.timer ]] || { echo "test.sh: enabling the timer made no link" >&2; exit 1; }
  /usr/bin/attendctl --version >/dev/null
  dpkg --purge attendance-suite >/dev/null
  left=$(while read -r f; do [[ -f "$f" || -L "$f" ]] && echo "$f"; done < "$pkgdir/files"; \
         ls -d /etc/xdg/attendance /etc/systemd/system/timers.target.wants/attendance-collect.timer \
               /var/lib/systemd/deb-systemd-helper-enabled/*attendance* /var/lib/dpkg/info/attendance-suite.* 2>/dev/null || true)
  [[ -z "$left" ]] || { echo "test.sh: the purged package left: $left" >&2; exit 1; }
  echo "installed, enabled and purged: nothing left behind"
fi
# The service units: valid, and hardened to "OK" (4.0 or lower).
for unit in "$pkgdir"/prefix/lib/systemd/system/*.service; do
  # The unit runs the program this install put in its prefix, and the
  # manual page it names is the one installed beside it: no finding at all.
  grep -q "^ExecStart=$pkgdir/prefix/bin/attendctl " "$unit" || { echo "test.sh: $(basename "$unit") does not run $pkgdir/prefix/bin/attendctl" >&2; exit 1; }
  said=$(MANPATH="$pkgdir/prefix/share/man" systemd-analyze verify "$unit" 2>&1) || { echo "test.sh: systemd-analyze verify $(basename "$unit"): $said" >&2; exit 1; }
  [[ -z "$said" ]] || { echo "test.sh: systemd-analyze verify $(basename "$unit"): $said" >&2; exit 1; }
  systemd-analyze security --offline=true --threshold=40 "$unit" >/dev/null \
    || { echo "test.sh: $(basename "$unit") rates above 4.0 in systemd-analyze security" >&2; exit 1; }
  echo "$(basename "$unit"): $(systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -1)"
done

echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DATTENDANCE_SANITIZE=ON -DATTENDANCE_GUI=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzzing the record-line parser and import"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DATTENDANCE_FUZZ=ON -DATTENDANCE_GUI=OFF \
  -DATTENDANCE_FUZZ_SECONDS="${ATTENDANCE_FUZZ_SECONDS:-60}" >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_recoline
ctest --test-dir build-fuzz --output-on-failure -L fuzz
