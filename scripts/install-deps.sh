#!/usr/bin/env bash
# Installs the Debian packages the suite needs to build, run and test.
# Only asks apt for what is missing, so a second run is quick.
set -euo pipefail
PKGS=(cmake g++ make pkg-config
      qt6-base-dev libqt6sql6-sqlite libqt6sql6-psql
      libxlsxwriter-dev zlib1g-dev libpq-dev libsqlite3-dev
      sqlite3 postgresql postgresql-contrib
      fonts-noto-cjk qt6-translations-l10n xvfb unzip xauth
      clang libclang-rt-14-dev clang-format
      dpkg-dev file desktop-file-utils bc lintian)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Node.js and npm run the protocol check of the network terminal link; a
# machine that has them (from any source) keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "installing: nodejs npm" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
