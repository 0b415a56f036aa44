#!/usr/bin/env bash
# Runs one unit-test binary as one process, as the service is one long-lived
# process: every case in the order of the file, and shuffled with fixed seeds,
# so state one case leaves behind shows up in a later one.
#
#   run_whole.sh LOGDIR "SEED..." REPEAT COMMAND...
#
# Seed 0 keeps the order; seed N > 0 shuffles with --gtest_random_seed=N. The
# runs of the seeds go side by side (they mostly wait on lines, sockets and
# timers). REPEAT > 1 runs the whole set that many times in the same process.
# Each run's output goes to LOGDIR/<binary>-seed<SEED>.log; on failure the
# failed cases, their failure messages, the seed and the command that repeats
# the run are printed, and the log is kept.
set -uo pipefail
logdir=$1 seeds=$2 repeat=$3
shift 3
name=$(basename "${!#}")
mkdir -p "$logdir"

# One run: its status in LOGDIR/<binary>-seed<SEED>.rc.
run_one() {
  local seed=$1 args=()
  shift
  if [ "$seed" != 0 ]; then args+=(--gtest_shuffle "--gtest_random_seed=$seed"); fi
  if [ "$repeat" != 1 ]; then args+=("--gtest_repeat=$repeat"); fi
  "$@" "${args[@]}" >"$logdir/$name-seed$seed.log" 2>&1
  echo $? >"$logdir/$name-seed$seed.rc"
}

# What a failed run printed that matters.
report() {
  local seed=$1 rc=$2 log=$3 args=()
  shift 3
  if [ "$seed" != 0 ]; then args+=(--gtest_shuffle "--gtest_random_seed=$seed"); fi
  if [ "$repeat" != 1 ]; then args+=("--gtest_repeat=$repeat"); fi
  echo "run-whole: $name FAILED run whole (status $rc, seed $seed, repeat $repeat)"
  # The failure messages (the service's own log lines between them left out).
  grep -a -A8 -E ': Failure$' "$log" | grep -a -v -E '^(IOT-|[0-9]{2}/[0-9]{2} )' | head -120
  grep -a -o -E "\[  FAILED  \] [^ ]+ \([0-9]+ ms\)" "$log"
  # A case that ended the process (a crash, an exit of the service) has no result line.
  local last_run
  last_run=$(grep -a -E '^\[ RUN      \]' "$log" | tail -1 | sed 's/^\[ RUN      \] //')
  if [ -n "$last_run" ] && ! grep -a -q -E '^\[==========\] [0-9]+ tests? from .* ran\.' "$log" &&
    ! grep -a -q -E "^\[ *(OK|FAILED|SKIPPED) *\] ${last_run//./\\.} " "$log"; then
    echo "run-whole: the process ended inside $last_run"
    tail -20 "$log"
  fi
  echo "run-whole: seed $seed; repeat with: $* ${args[*]}"
  echo "run-whole: whole output kept in $log"
}

start=$SECONDS
for seed in $seeds; do
  rm -f "$logdir/$name-seed$seed.rc"
  run_one "$seed" "$@" &
done
wait
status=0
for seed in $seeds; do
  log="$logdir/$name-seed$seed.log"
  rc=$(cat "$logdir/$name-seed$seed.rc" 2>/dev/null || echo missing)
  rm -f "$logdir/$name-seed$seed.rc"
  if [ "$rc" = 0 ]; then
    rm -f "$log"
  else
    report "$seed" "$rc" "$log" "$@"
    status=1
  fi
done
[ $status = 0 ] && echo "run-whole: $name passed run whole (seeds $seeds, repeat $repeat) in $((SECONDS - start)) s"
exit $status
