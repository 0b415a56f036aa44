"""Seeded runs of the BLE board update against a DFU target that misbehaves on
purpose: per request, chosen by the seed, it answers on time, late (past the
host's read wait), twice, never, with a wrong state or with garbage. After each
run the invariants are checked, not an outcome chosen in advance:

- result 0 only if the target holds every image of the package byte for byte;
- whatever the result, the MCU link has its line back and its polls are
  answered again, and the service still runs.

CI runs a short set of seeds. A long run, or one seed again:

    IOT_DFU_SEEDS=200 IOT_BUILD_DIR=build /usr/bin/python3 -m pytest -q tests/e2e/test_update_ble_seeded.py
    IOT_DFU_SEED=17 IOT_BUILD_DIR=build /usr/bin/python3 -m pytest -q tests/e2e/test_update_ble_seeded.py

(IOT_DFU_SEED_BASE moves the first seed of a run.)
"""

import os
import random

from bench.sandbox import Sandbox
from bench.vehicle import dfu_package as dp
from tests.e2e.fixtures_mcu_update import UpdateBike

CI_SEEDS = 4
HERE = os.path.relpath(os.path.abspath(__file__), os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))


def seeds():
    one = os.environ.get("IOT_DFU_SEED")
    if one:
        return [int(one)]
    base = int(os.environ.get("IOT_DFU_SEED_BASE", "1"))
    return list(range(base, base + int(os.environ.get("IOT_DFU_SEEDS", str(CI_SEEDS)))))


def package_of(rng):
    """One image or a softdevice with an application, small and of seeded sizes."""
    images = [dp.Image("application", dp.firmware(rng.randrange(200, 9000), rng.getrandbits(16)),
                       name="app")]
    if rng.random() < 0.25:
        images.insert(0, dp.Image("softdevice", dp.firmware(rng.randrange(200, 5000),
                                                            rng.getrandbits(16)), name="sd"))
    return images


def run_seed(seed, build_dir, root):
    sb = Sandbox(root=root, build=build_dir)
    ub = UpdateBike(sb)
    breaks = []
    try:
        rng = random.Random(seed)
        images = package_of(rng)
        ub.package(images)
        ub.target.misbehave(seed)
        result = ub.run_update(timeout=400)
        if result == 0:
            got = {img.kind: img.data for img in ub.target.images}
            for img in images:
                if got.get(img.kind) != img.data:
                    breaks.append("result 0, but the target does not hold the %s image" % img.kind)
        voltage = 3100 + seed % 500
        if not ub.mcu_link_answers_poll(voltage, timeout=60):
            breaks.append("the MCU link does not answer its poll after the update")
        if not sb.running():
            breaks.append("the service ended")
        return result, breaks, list(ub.target.choices), sb.output()
    finally:
        ub.stop()
        sb.close()


def test_seeded_updates_against_a_misbehaving_target(build_dir, tmp_path):
    failed = []
    for seed in seeds():
        result, breaks, choices, out = run_seed(seed, build_dir, str(tmp_path / ("seed-%d" % seed)))
        odd = [c for c in choices if c[1] != "on time"]
        print("seed %d: result %d, %d answers, misbehaved: %s" % (
            seed, result, len(choices), ", ".join("%02X %s" % c for c in odd) or "none"))
        if breaks:
            print("seed %d FAILED: %s\n  repeat: IOT_DFU_SEED=%d IOT_BUILD_DIR=%s /usr/bin/python3 -m "
                  "pytest -q -s %s\n%s" % (seed, "; ".join(breaks), seed, build_dir, HERE,
                                          out[-3000:]))
            failed.append((seed, breaks))
    assert not failed, "invariants broken for seeds %s (repeat commands above)" % [s for s, _ in failed]
