#!/usr/bin/env bash
# Builds the service with warnings as errors and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/jobs.sh
bash tools/setup.sh
# the fleet's end-to-end tests run a rabbitmq cluster behind haproxy (and nats-server)
bash tools/setup.sh --fleet
BUILD=$(realpath -m "${IOT_BUILD_DIR:-build}")
cmake -S . -B "$BUILD" -DIOT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$JOBS"
export IOT_BUILD_DIR="$BUILD"

# With the armhf, fuzz or sanitizer stages (CI sets them) their trees are built
# ahead, at the lowest priority, while the tests below run: those mostly wait on
# their peers, so the builds take the processor time they leave. Each stage's
# own script then finds its tree built. The output goes to $BUILD/ahead.log and
# is printed before the first of those stages.
AHEAD_PID=
if [ "${IOT_TEST_ARMHF:-0}" = 1 ] || [ "${IOT_TEST_FUZZ:-0}" = 1 ] || [ "${IOT_TEST_SANITIZE:-0}" = 1 ]; then
  build_ahead() {
    renice -n 19 -p $$ >/dev/null
    local t0=$SECONDS
    if [ "${IOT_TEST_ARMHF:-0}" = 1 ]; then IOT_BUILD_ONLY=1 bash tools/test-armhf.sh; fi
    if [ "${IOT_TEST_FUZZ:-0}" = 1 ]; then
      bash tools/setup.sh --fuzz
      IOT_BUILD_ONLY=1 IOT_FUZZ_BUILD_DIR="${IOT_FUZZ_BUILD_DIR:-$IOT_BUILD_DIR-fuzz}" bash tools/fuzz.sh
    fi
    if [ "${IOT_TEST_SANITIZE:-0}" = 1 ]; then IOT_BUILD_ONLY=1 bash tools/test-sanitize.sh; fi
    echo "test: trees built ahead in $((SECONDS - t0)) s"
  }
  export -f build_ahead
  # a session of its own, so that an early end of this script ends it too
  setsid bash -c build_ahead >"$BUILD/ahead.log" 2>&1 &
  AHEAD_PID=$!
  trap '[ -z "$AHEAD_PID" ] || kill -- -"$AHEAD_PID" 2>/dev/null || true' EXIT
fi
await_ahead() {
  [ -n "$AHEAD_PID" ] || return 0
  local rc=0
  wait "$AHEAD_PID" || rc=$?
  AHEAD_PID=
  echo "test: the trees built ahead (status $rc; a failed build fails again in its stage):"
  cat "$BUILD/ahead.log"
}

# CTest in two passes, both always run: the unit tests and everything else that
# is not end-to-end at one per core, then the end-to-end tests at E2E_JOBS
# (more than the cores: they mostly wait on their peers).
rc=0
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS" -LE e2e "$@" || rc=1
ctest --test-dir "$BUILD" --output-on-failure -j"$E2E_JOBS" -L e2e "$@" || rc=1
[ "$rc" = 0 ] || { echo "test: some tests failed (see above)" >&2; exit 1; }
# With IOT_TEST_SOAK=MINUTES (CI sets 3): the fault soak of the whole bike (bench soak);
# it fails when the service does not recover from a fault or something grows past its bound.
if [ "${IOT_TEST_SOAK:-0}" != 0 ]; then
  PYTHONPATH="$PWD" /usr/bin/python3 -m bench soak --minutes "$IOT_TEST_SOAK"
fi
# With IOT_TEST_ARMHF=1 (CI sets it): the armhf builds and their unit tests too.
if [ "${IOT_TEST_ARMHF:-0}" = 1 ]; then
  await_ahead
  bash tools/test-armhf.sh
fi
# With IOT_TEST_FUZZ=1 (CI sets it): the fuzz smoke run, every harness of fuzz/
# for a few seconds from its seeds (clang and its fuzzer runtime are installed
# first; the clang build has a directory of its own).
if [ "${IOT_TEST_FUZZ:-0}" = 1 ]; then
  await_ahead
  bash tools/setup.sh --fuzz
  IOT_FUZZ_BUILD_DIR="${IOT_FUZZ_BUILD_DIR:-$BUILD-fuzz}" bash tools/fuzz.sh
fi
# With IOT_TEST_SANITIZE=1 (CI sets it): the ASan+UBSan and TSan builds and
# their tests too (tools/test-sanitize.sh); any sanitizer report fails.
if [ "${IOT_TEST_SANITIZE:-0}" = 1 ]; then
  await_ahead
  bash tools/test-sanitize.sh
fi
