#!/usr/bin/env bash
# Builds the service with sanitizers and runs the tests under them; any report
# fails the run:
#  - IOT_SANITIZE=address,undefined: every unit test and every end-to-end test.
#  - IOT_SANITIZE=thread: every unit test and every end-to-end test that runs
#    code of ours (see TSAN_E2E_SKIP below).
# Build folders: $IOT_SANITIZE_BUILD_DIR/{asan,tsan} (default build-sanitize).
# Reports are fatal (halt_on_error); a report of a process an end-to-end test
# started (the service, the host, a helper) is written below the test's
# temporary folder and fails the test (tests/e2e/fixtures_sanitizers.py).
#
#   bash tools/test-sanitize.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath -m "${IOT_SANITIZE_BUILD_DIR:-build-sanitize}")
. tools/jobs.sh

# halt_on_error: the first report ends the process with a failure status;
# leaks are reports too. verify_asan_link_order=0: a test preloads a library
# into the host (LD_PRELOAD then comes before the ASan runtime).
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

build() {
  local dir=$1 kind=$2
  cmake -S . -B "$dir" -DIOT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DIOT_SANITIZE="$kind" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  local t0=$SECONDS
  cmake --build "$dir" -j"$JOBS"
  echo "test-sanitize: $kind build took $((SECONDS - t0)) s"
}

# ctest in two passes: the unit tests (CPU-bound) at one per core, then the
# end-to-end tests (but those matching $2) at $3 jobs; both passes always run.
# The set-up script's own test installs packages and is left to the plain run.
run_tests() {
  local dir=$1 e2e_skip=$2 e2e_jobs=$3 rc=0
  local t0=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" -LE 'e2e|setup|unit-whole' || rc=1
  echo "test-sanitize: unit tests took $((SECONDS - t0)) s"
  t0=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j"$e2e_jobs" -L e2e -E "$e2e_skip" || rc=1
  echo "test-sanitize: end-to-end tests took $((SECONDS - t0)) s"
  return $rc
}

# Under ThreadSanitizer every end-to-end test that runs code of ours: each
# service runs some twenty threads (MQTT callbacks, downlink dispatcher,
# report loops, serial line readers, the modem stand-in's transport and
# location threads, downloads) and the host and boot_driver theirs, and the
# races found so far came from tests of every area. Left out: the bench's own
# cloud view, pure Python.
TSAN_E2E_SKIP='^e2e\.bench_cloud_view\.'

kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)
rc=0
for kind in "${kinds[@]}"; do
  start=$SECONDS
  case "$kind" in
    asan)
      build "$BUILD/asan" address,undefined
      [ "${IOT_BUILD_ONLY:-0}" = 0 ] || continue
      export IOT_BUILD_DIR="$BUILD/asan"
      run_tests "$BUILD/asan" '^$' "$E2E_JOBS" || rc=1
      ;;
    tsan)
      build "$BUILD/tsan" thread
      [ "${IOT_BUILD_ONLY:-0}" = 0 ] || continue
      export IOT_BUILD_DIR="$BUILD/tsan"
      run_tests "$BUILD/tsan" "$TSAN_E2E_SKIP" "$TSAN_E2E_JOBS" || rc=1
      ;;
    *)
      echo "test-sanitize: unknown kind $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
  echo "test-sanitize: $kind took $((SECONDS - start)) s"
done
exit $rc
