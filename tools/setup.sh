#!/usr/bin/env bash
# Installs the Debian packages the build, the bench and the tests need (only the
# missing ones). Daemons that come with them (mosquitto, chrony) are not started:
# the bench starts its own instances on loopback, and chronyd only with -x.
#
# IOT_SETUP_PACKAGES (space-separated) replaces the package list; the set-up
# tests use it to run this script on one package.
set -euo pipefail

PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libpaho-mqtt-dev
  libzip-dev zipcmp zipmerge ziptool libjsmn-dev mosquitto mosquitto-clients
  python3-pytest python3-paho-mqtt python3-serial chrony srecord strace
  libssl-dev nginx-light curl openssl nodejs
  chromium chromium-driver python3-selenium fonts-dejavu-core)
if [ -n "${IOT_SETUP_PACKAGES:-}" ]; then
  read -r -a PACKAGES <<<"$IOT_SETUP_PACKAGES"
fi

fail() {
  echo "setup: $1" >&2
  [ $# -lt 2 ] || echo "setup: $2" >&2
  exit 1
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# --armhf: also the cross tool chain for the module's processor, the armhf -dev
# packages by multiarch and qemu's user-mode emulator for its unit tests
# (GoogleTest is built from the googletest source package with the same flags).
if [ "${1:-}" = "--armhf" ]; then
  PACKAGES+=(g++-arm-linux-gnueabihf qemu-user file googletest
    libpaho-mqtt-dev:armhf libzip-dev:armhf libssl-dev:armhf)
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $([ "$(id -u)" -eq 0 ] || echo sudo) dpkg --add-architecture armhf
  fi
fi

# --fuzz: also clang and its sanitizer and fuzzer runtime for tools/fuzz.sh, and
# llvm for llvm-symbolizer (sanitizer reports with file and line).
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang libclang-rt-14-dev llvm)
fi

# --fleet: also the clustered broker of the fleet bench (`python3 -m bench fleet --broker
# cluster` and its end-to-end test): rabbitmq-server (with its MQTT plugin), haproxy in front
# of its nodes, and nats-server for `--cluster-kind nats`. Their packaged services are not
# started (see policy-rc.d below).
if [ "${1:-}" = "--fleet" ]; then
  PACKAGES+=(rabbitmq-server haproxy nats-server)
fi

# The npm packages of the end-to-end test that reads DFU packages independently,
# installed into that test's folder from its lock file (not with a replaced
# package list, and silent when they are there already).
install_npm_test_packages() {
  [ -z "${IOT_SETUP_PACKAGES:-}" ] || return 0
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/dfu_reader"
  [ -d "$dir/node_modules/jszip" ] && return 0
  command -v npm >/dev/null || {
    echo "setup: npm not found: the DFU package reader of the end-to-end tests is not installed"
    return 0
  }
  echo "setup: installing the DFU package reader (npm ci in $dir)"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
    fail "npm ci failed in $dir (see above)"
}

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  install_npm_test_packages
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null ||
    fail "missing packages (${missing[*]}) and no sudo to install them" \
      "install them as root: apt-get install ${missing[*]}"
  SUDO="sudo"
fi
command -v apt-get >/dev/null ||
  fail "apt-get not found: this set-up needs a Debian system" \
    "install by hand: ${missing[*]}"

# Keep package scripts from starting the daemons that come with the packages.
# A policy file that is already there (as in many container images) is left
# as it is; one made here is removed again on every way out.
policy=/usr/sbin/policy-rc.d
made_policy=0
cleanup() {
  if [ "$made_policy" -eq 1 ]; then
    $SUDO rm -f "$policy" || echo "setup: could not remove $policy; remove it by hand" >&2
  fi
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null ||
    fail "could not write $policy" "run this script as root or with sudo"
  made_policy=1
  $SUDO chmod 755 "$policy" || fail "could not make $policy executable"
fi

# Waits for another apt or dpkg run on the machine instead of failing at once.
APT=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq)
$SUDO "${APT[@]}" update ||
  fail "apt-get update failed (see above)" \
    "check the network and the package sources in /etc/apt, then run: bash tools/setup.sh"

unknown=()
for p in "${missing[@]}"; do
  apt-cache show --no-all-versions "$p" >/dev/null 2>&1 || unknown+=("$p")
done
[ ${#unknown[@]} -eq 0 ] ||
  fail "no Debian package named: ${unknown[*]}" \
    "fix the name in PACKAGES of tools/setup.sh (or IOT_SETUP_PACKAGES) or enable the archive that has it"

$SUDO "${APT[@]}" install --no-install-recommends "${missing[@]}" ||
  fail "apt-get install failed (see above)" \
    "fix what apt reported, then run: bash tools/setup.sh"

still=()
for p in "${missing[@]}"; do
  installed "$p" || still+=("$p")
done
[ ${#still[@]} -eq 0 ] ||
  fail "apt-get finished but these packages are not installed: ${still[*]}" \
    "see dpkg -l ${still[*]}"
echo "setup: installed ${missing[*]}"
install_npm_test_packages
exit 0
