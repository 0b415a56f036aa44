# Sourced by the tools scripts: JOBS, the build and test jobs at the same time.
# IOT_JOBS caps them (a loaded machine, a CI runner); default the processor count.
JOBS="${IOT_JOBS:-$(nproc)}"
case "$JOBS" in '' | *[!0-9]* | 0)
  echo "$(basename "$0"): IOT_JOBS must be a number from 1 (got '$JOBS')" >&2
  exit 2
  ;;
esac
# E2E_JOBS: the end-to-end tests that run side by side. They mostly wait on
# their peers (serial lines, broker, time-outs), so more of them run than there
# are cores: twice the jobs, at least 4; IOT_E2E_JOBS sets it, and an explicit
# IOT_JOBS caps it to that many.
if [ -n "${IOT_E2E_JOBS:-}" ]; then
  E2E_JOBS=$IOT_E2E_JOBS
elif [ -n "${IOT_JOBS:-}" ]; then
  E2E_JOBS=$JOBS
else
  E2E_JOBS=$((JOBS * 2 > 4 ? JOBS * 2 : 4))
fi
case "$E2E_JOBS" in '' | *[!0-9]* | 0)
  echo "$(basename "$0"): IOT_E2E_JOBS must be a number from 1 (got '$E2E_JOBS')" >&2
  exit 2
  ;;
esac
