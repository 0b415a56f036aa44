#!/usr/bin/env bash
# Builds the service for the module's processor (armhf) and tests what can be
# tested on this machine:
#  - the device build (-DIOT_PLATFORM=device): both libraries and iot-host,
#    compiled with warnings as errors, checked to be 32-bit ARM files whose
#    exported symbols equal the host API list, installed stripped (the debug
#    info stays beside the build) with the same exports. It is never run here: its
#    backend really reboots, powers off, sets the clock and changes routes.
#  - a sim build of the same sources for armhf: every unit test under qemu-arm
#    (the sim backend records those actions in the test's sandbox instead).
# Build folders: $IOT_ARMHF_BUILD_DIR/{device,sim} (default build-armhf).
# Arguments are passed to ctest (for example -R Sntp).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/jobs.sh
bash tools/setup.sh --armhf

BUILD=${IOT_ARMHF_BUILD_DIR:-build-armhf}
TOOLCHAIN=$PWD/cmake/toolchain-armhf.cmake
LIST=$PWD/tests/exports/host_api.symbols
start=$SECONDS

cmake -S . -B "$BUILD/device" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DIOT_PLATFORM=device \
  -DIOT_WERROR=ON -DIOT_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD/device" -j"$JOBS"
for f in libIotSvr.so libIotSvrEx.so host/iot-host; do
  kind=$(file -b "$BUILD/device/$f")
  echo "$f: $kind"
  case "$kind" in
    "ELF 32-bit LSB "*", ARM, EABI5"*) ;;
    *) echo "test-armhf: $f is not a 32-bit ARM file" >&2; exit 1 ;;
  esac
done
for lib in libIotSvr.so libIotSvrEx.so; do
  bash tests/exports/check_exports.sh arm-linux-gnueabihf-nm "$BUILD/device/$lib" "$LIST"
done
# What goes onto the module's flash: the libraries and the host stripped, the
# debug info of each library kept beside the build (for reading crash logs).
FLASH=$BUILD/device/flash
rm -rf "$FLASH"
cmake --install "$BUILD/device" --prefix "$FLASH" > /dev/null
for f in iot/lib/libIotSvr.so iot/lib/libIotSvrEx.so iot/bin/iot-host; do
  kind=$(file -b "$FLASH/$f")
  case "$kind" in
    "ELF 32-bit LSB "*", ARM, EABI5"*", stripped"*) ;;
    *) echo "test-armhf: installed $f is not a stripped 32-bit ARM file: $kind" >&2; exit 1 ;;
  esac
  echo "$f: $(stat -c %s "$FLASH/$f") bytes installed"
done
for lib in libIotSvr.so libIotSvrEx.so; do
  [ -s "$BUILD/device/$lib.debug" ] || { echo "test-armhf: no $lib.debug beside the build" >&2; exit 1; }
  echo "$lib: $(stat -c %s "$BUILD/device/$lib") bytes built, debug info in $BUILD/device/$lib.debug"
  bash tests/exports/check_exports.sh arm-linux-gnueabihf-nm "$FLASH/iot/lib/$lib" "$LIST"
done

cmake -S . -B "$BUILD/sim" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DIOT_PLATFORM=sim \
  -DIOT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD/sim" -j"$JOBS"

[ "${IOT_BUILD_ONLY:-0}" = 0 ] || { echo "test-armhf: builds done after $((SECONDS - start)) s"; exit 0; }

# The tests that run an armhf program (through the emulator); the end-to-end
# suite drives native helpers and is left to the native run.
tests=$(cd "$BUILD/sim" && ctest --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
doc = json.load(sys.stdin)
# the single cases and each binary run whole once (in file order)
picked = [str(i) for i, t in enumerate(doc["tests"], 1)
          if t.get("command", [""])[0].endswith("/qemu-arm")
          or (t["name"].startswith("whole.") and "qemu-arm" in " ".join(t.get("command", [])))]
print(",".join(picked))')
if [ -z "$tests" ]; then
  echo "test-armhf: no unit test runs under the emulator" >&2
  exit 1
fi
echo "test-armhf: builds done after $((SECONDS - start)) s"
ctest --test-dir "$BUILD/sim" -I "0,0,0,$tests" --output-on-failure -j"$JOBS" "$@"
