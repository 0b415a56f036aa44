#!/usr/bin/env bash
# Builds the service with sanitizers and runs the tests under them; any report
# fails the run:
#  - IOT_SANITIZE=address,undefined: every unit test and every end-to-end test.
#  - IOT_SANITIZE=thread: every unit test and the end-to-end tests whose service
#    runs its threads against live peers (see TSAN_E2E below).
# Build folders: $IOT_SANITIZE_BUILD_DIR/{asan,tsan} (default build-sanitize).
# Reports are fatal (halt_on_error); a report of a process an end-to-end test
# started (the service, the host, a helper) is written below the test's
# temporary folder and fails the test (tests/e2e/fixtures_sanitizers.py).
#
#   bash tools/test-sanitize.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=$(realpath -m "${IOT_SANITIZE_BUILD_DIR:-build-sanitize}")
JOBS=$(nproc)
# The end-to-end tests mostly wait on their peers (serial lines, broker, time
# outs), so more of them run side by side than there are cores.
E2E_JOBS=${IOT_SANITIZE_E2E_JOBS:-$((JOBS * 2 > 4 ? JOBS * 2 : 4))}

# halt_on_error: the first report ends the process with a failure status.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SRC/tools/tsan.supp"

build() {
  local dir=$1 kind=$2
  cmake -S . -B "$dir" -DIOT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DIOT_SANITIZE="$kind" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  cmake --build "$dir" -j"$JOBS"
}

# ctest in two passes: the unit tests (CPU-bound) at one per core, then the
# end-to-end tests at E2E_JOBS; both passes run even when the first fails.
run_tests() {
  local dir=$1 e2e_regex=$2 rc=0
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" -LE 'e2e|setup' || rc=1
  ctest --test-dir "$dir" --output-on-failure -j"$E2E_JOBS" -L e2e -R "$e2e_regex" || rc=1
  return $rc
}

# The end-to-end tests that run under ThreadSanitizer: those whose service runs
# its threads (MQTT callbacks, downlink dispatcher, report and line threads,
# the modem stand-in's transport and location threads, the download thread)
# against live peers. The host's loader, the bench's own views and the
# boot-loader hand-overs (one thread drives each transfer) run under ASan only.
TSAN_E2E='^e2e\.(cloud_|modem_|ota\.|power\.|sensing\.|vehicle_)'

kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)
rc=0
for kind in "${kinds[@]}"; do
  start=$SECONDS
  case "$kind" in
    asan)
      build "$BUILD/asan" address,undefined
      export IOT_BUILD_DIR="$BUILD/asan"
      run_tests "$BUILD/asan" '.' || rc=1
      ;;
    tsan)
      build "$BUILD/tsan" thread
      export IOT_BUILD_DIR="$BUILD/tsan"
      run_tests "$BUILD/tsan" "$TSAN_E2E" || rc=1
      ;;
    *)
      echo "test-sanitize: unknown kind $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
  echo "test-sanitize: $kind took $((SECONDS - start)) s"
done
exit $rc
