#!/usr/bin/env bash
# Runs one unit-test binary as one process, as the service is one long-lived
# process: every case in the order of the file, or shuffled with a fixed seed,
# so state one case leaves behind shows up in a later one.
#
#   run_whole.sh LOGDIR SEED REPEAT COMMAND...
#
# SEED 0 keeps the order; SEED N > 0 shuffles with --gtest_random_seed=N.
# REPEAT > 1 runs the whole set that many times in the same process. The
# output goes to LOGDIR/<binary>-seed<SEED>.log; on failure the failed cases,
# their failure messages, the seed and the command that repeats the run are
# printed, and the log is kept.
set -uo pipefail
logdir=$1 seed=$2 repeat=$3
shift 3
args=()
if [ "$seed" != 0 ]; then args+=(--gtest_shuffle "--gtest_random_seed=$seed"); fi
if [ "$repeat" != 1 ]; then args+=("--gtest_repeat=$repeat"); fi
name=$(basename "${!#}")
mkdir -p "$logdir"
log="$logdir/$name-seed$seed.log"
start=$SECONDS
"$@" "${args[@]}" >"$log" 2>&1
rc=$?
if [ $rc -eq 0 ]; then
  echo "run-whole: $name passed whole (seed $seed, repeat $repeat) in $((SECONDS - start)) s"
  rm -f "$log"
  exit 0
fi
echo "run-whole: $name FAILED run whole (status $rc, seed $seed, repeat $repeat) after $((SECONDS - start)) s"
# The failure messages (the service's own log lines between them left out).
grep -a -A8 -E ': Failure$' "$log" | grep -a -v -E '^(IOT-|[0-9]{2}/[0-9]{2} )' | head -120
grep -a -o -E "\[  FAILED  \] [^ ]+ \([0-9]+ ms\)" "$log"
# A case that ended the process (a crash, an exit of the service) has no result line.
last_run=$(grep -a -E '^\[ RUN      \]' "$log" | tail -1 | sed 's/^\[ RUN      \] //')
if [ -n "$last_run" ] && ! grep -a -q -E "^\[ *(OK|FAILED|SKIPPED) *\] ${last_run//./\\.} " "$log"; then
  echo "run-whole: the process ended inside $last_run"
  tail -20 "$log"
fi
echo "run-whole: seed $seed; repeat with: $* ${args[*]}"
echo "run-whole: whole output kept in $log"
exit 1
