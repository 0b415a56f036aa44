#!/usr/bin/env bash
# Installs the Debian packages the build, the bench and the tests need (only the
# missing ones). Daemons that come with them (mosquitto, chrony) are not started:
# the bench starts its own instances on loopback, and chronyd only with -x.
set -euo pipefail

PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libpaho-mqtt-dev
  libzip-dev zipcmp zipmerge ziptool libjsmn-dev mosquitto mosquitto-clients
  python3-pytest python3-paho-mqtt python3-serial chrony srecord strace nodejs)

# The npm packages of the end-to-end tests that read DFU packages independently
# (installed into the test's own folder from its lock file).
install_npm_test_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/dfu_reader"
  [ -d "$dir/node_modules/jszip" ] && return 0
  command -v npm >/dev/null || { echo "setup: npm missing, the DFU package reader is not installed"; return 0; }
  echo "setup: installing the DFU package reader's npm packages"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  install_npm_test_packages
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  made_policy=1
fi
cleanup() { [ "$made_policy" -eq 1 ] && $SUDO rm -f "$policy"; }
trap cleanup EXIT
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_npm_test_packages
