#!/usr/bin/env bash
# Builds the service with warnings as errors and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
BUILD=$(realpath -m "${IOT_BUILD_DIR:-build}")
cmake -S . -B "$BUILD" -DIOT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)"
export IOT_BUILD_DIR="$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@"
# With IOT_TEST_ARMHF=1 (CI sets it): the armhf builds and their unit tests too.
if [ "${IOT_TEST_ARMHF:-0}" = 1 ]; then
  bash tools/test-armhf.sh
fi
# With IOT_TEST_SANITIZE=1 (CI sets it): the ASan+UBSan and TSan builds and
# their tests too (tools/test-sanitize.sh); any sanitizer report fails.
if [ "${IOT_TEST_SANITIZE:-0}" = 1 ]; then
  bash tools/test-sanitize.sh
fi
