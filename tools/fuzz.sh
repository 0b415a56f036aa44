#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, ASan + UBSan, in a build dir
# of their own) and runs each for SECONDS (default 5: the smoke run CI takes),
# starting from its committed seeds, several at a time. Prints a table of
# harness, executions and findings; exits non-zero when a harness crashed or a
# sanitizer reported. Needs clang and its fuzzer runtime: bash tools/setup.sh --fuzz.
#
#   bash tools/fuzz.sh [SECONDS] [HARNESS...]
#
# IOT_FUZZ_BUILD_DIR (default /tmp/build-fuzz-clang) holds the build (and its
# configure.log, build.log), the grown corpora (corpus/NAME), the reproducers
# (findings/NAME/crash-*) and each harness's output (findings/NAME.log).
# IOT_JOBS: the build's jobs (default: the processor count); IOT_FUZZ_JOBS:
# harnesses run at the same time (default: IOT_JOBS).
# IOT_FUZZ_RUNS: also stop each harness after this many executions (a long
# run: IOT_FUZZ_RUNS=10000000 bash tools/fuzz.sh 3600).
# A harness source may add libFuzzer flags of its own on a line
# "// libFuzzer: -flag=value ...".
set -uo pipefail

seconds="${1:-5}"
shift || true
case "$seconds" in '' | *[!0-9]*)
  echo "fuzz: SECONDS must be a whole number" >&2
  exit 2
  ;;
esac
runs="${IOT_FUZZ_RUNS:-}"
case "$runs" in *[!0-9]*)
  echo "fuzz: IOT_FUZZ_RUNS must be a whole number" >&2
  exit 2
  ;;
esac
. "$(dirname "$0")/jobs.sh"
jobs="${IOT_FUZZ_JOBS:-$JOBS}"
case "$jobs" in '' | *[!0-9]* | 0)
  echo "fuzz: IOT_FUZZ_JOBS must be a number from 1" >&2
  exit 2
  ;;
esac
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${IOT_FUZZ_BUILD_DIR:-/tmp/build-fuzz-clang}"

command -v clang++ >/dev/null || {
  echo "fuzz: clang++ not found (bash tools/setup.sh --fuzz)" >&2
  exit 2
}
mkdir -p "$build" || exit 2
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DIOT_FUZZ=ON -DIOT_BUILD_TESTS=OFF \
  -DIOT_SANITIZE=fuzzer-no-link,address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 2
}
mapfile -t all < <(cd "$src/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//' | grep -vx fuzz_sandbox)
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=("${all[@]}")
for h in "${harnesses[@]}"; do
  [ -f "$src/fuzz/$h.cpp" ] || {
    echo "fuzz: no harness $h (fuzz/$h.cpp)" >&2
    exit 2
  }
done
cmake --build "$build" -j"$JOBS" --target "${harnesses[@]}" >"$build/build.log" 2>&1 || {
  tail -40 "$build/build.log" >&2
  exit 2
}

[ "${IOT_BUILD_ONLY:-0}" = 0 ] || { echo "fuzz: harnesses built in $build"; exit 0; }

# UBSan reports abort so libFuzzer keeps them as findings.
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"

# One harness; its exit status is kept in findings/NAME.rc.
run_one() {
  local h="$1" work="$build/corpus/$1" found="$build/findings/$1"
  local log="$build/findings/$1.log" extra=()
  mkdir -p "$work" "$found"
  read -r -a extra < <(sed -n 's|^// libFuzzer: *\(-[^ ]*\( -[^ ]*\)*\).*|\1|p' "$src/fuzz/$h.cpp" | head -1)
  [ -z "$runs" ] || extra+=("-runs=$runs")
  "$build/fuzz/$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$found/" -print_final_stats=1 "${extra[@]}" "$work" "$src/fuzz/corpus/$h" \
    >"$log" 2>&1
  echo $? >"$found.rc"
}

running=0
for h in "${harnesses[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  rm -f "$build/findings/$h.rc"
  run_one "$h" &
  running=$((running + 1))
done
wait

failed=0
rows=()
for h in "${harnesses[@]}"; do
  log="$build/findings/$h.log"
  rc="$(cat "$build/findings/$h.rc" 2>/dev/null || echo 2)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  [ -n "$execs" ] || execs="$(grep -ao '^#[0-9]*' "$log" | tail -1 | tr -d '#')"
  # (one input may be reported twice: by the sanitizer and by the signal that follows)
  crashes="$(grep -ao 'Test unit written to .*' "$log" | sort -u | wc -l)"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    [ "$crashes" -ne 0 ] || crashes="exit $rc"
    echo "fuzz: $h failed, see $log" >&2
    grep -a -m3 -E 'ERROR|runtime error|Test unit written' "$log" >&2
  fi
  rows+=("$(printf '%-22s %14s %10s' "$h" "${execs:-0}" "$crashes")")
done
printf '%-22s %14s %10s\n' harness executions findings
printf '%s\n' "${rows[@]}"
exit $failed
