#!/usr/bin/env bash
# Builds the service and runs it in a fresh device sandbox with the virtual bike
# and a local broker around it, with the web console on loopback (Ctrl-C stops).
# Extra arguments go to `bench up`,
# for example: --ini TidyDataInterval=5 --keep
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/jobs.sh
bash tools/setup.sh
BUILD=$(realpath -m "${IOT_BUILD_DIR:-build}")
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target IotSvr IotSvrEx IotSvrNext iot-host
export IOT_BUILD_DIR="$BUILD"
exec /usr/bin/python3 -m bench up --web "$@"
