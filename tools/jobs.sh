# Sourced by the tools scripts: JOBS, the build and test jobs at the same time.
# IOT_JOBS caps them (a loaded machine, a CI runner); default the processor count.
JOBS="${IOT_JOBS:-$(nproc)}"
case "$JOBS" in '' | *[!0-9]* | 0)
  echo "$(basename "$0"): IOT_JOBS must be a number from 1 (got '$JOBS')" >&2
  exit 2
  ;;
esac
