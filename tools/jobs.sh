# Sourced by the tools scripts: JOBS, the build and test jobs at the same time.
# IOT_JOBS caps them (a loaded machine, a CI runner); default the processor count.
JOBS="${IOT_JOBS:-$(nproc)}"
case "$JOBS" in '' | *[!0-9]* | 0)
  echo "$(basename "$0"): IOT_JOBS must be a number from 1 (got '$JOBS')" >&2
  exit 2
  ;;
esac
# E2E_JOBS, TSAN_E2E_JOBS: the end-to-end tests that run side by side, of the
# plain and ASan builds and of the TSan build. They mostly wait on their peers
# (serial lines, broker, time-outs: on 2 cores they take as long as on 15, also
# under ASan and TSan), so more of them run than there are cores: four times the
# jobs, at least 4; at most 32 (each test runs a service, its peers and often a
# broker: memory, not processors, bounds them on a large machine). Measured on
# 2 cores: TSan's tests at two per core took as long as the plain ones.
# IOT_E2E_JOBS sets both; an explicit IOT_JOBS caps both to that many.
if [ -n "${IOT_E2E_JOBS:-}" ]; then
  E2E_JOBS=$IOT_E2E_JOBS TSAN_E2E_JOBS=$IOT_E2E_JOBS
elif [ -n "${IOT_JOBS:-}" ]; then
  E2E_JOBS=$JOBS TSAN_E2E_JOBS=$JOBS
else
  E2E_JOBS=$((JOBS * 4 > 4 ? JOBS * 4 : 4))
  E2E_JOBS=$((E2E_JOBS > 32 ? 32 : E2E_JOBS))
  TSAN_E2E_JOBS=$E2E_JOBS
fi
case "$E2E_JOBS" in '' | *[!0-9]* | 0)
  echo "$(basename "$0"): IOT_E2E_JOBS must be a number from 1 (got '$E2E_JOBS')" >&2
  exit 2
  ;;
esac
# IOT_BUILD_ONLY=1: test-armhf.sh, fuzz.sh and test-sanitize.sh build and stop
# there (tools/test.sh builds those trees ahead, while its own tests run).
case "${IOT_BUILD_ONLY:-0}" in 0 | 1) ;; *)
  echo "$(basename "$0"): IOT_BUILD_ONLY must be 0 or 1 (got '$IOT_BUILD_ONLY')" >&2
  exit 2
  ;;
esac
