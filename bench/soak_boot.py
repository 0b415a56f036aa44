"""The bootloader roads against misbehaving bootloaders, one seed after another.

    python3 -m bench soak-boot --seeds N [--first S] [--roads display,c20,cw40,gd32] [--scale P]

Each seed picks a road (display, C20 or CW40 motor controller, lock controller; in turn), a
small test image made by srec_cat and how often the bootloaders misbehave; every answer of
every bootloader is then chosen by the seed: on time, late (past the step's wait), twice,
never, with a wrong state or with garbage (bench/vehicle/bootloaders.py, Misbehaviour). The
service's hand-over runs in tests/boot_driver with its waits at P percent (default 10) of their
time, and after each run the invariants are checked, not an outcome chosen in advance:

- result 1 only if the device's flash equals the image, its seal is valid and it runs it;
- result 0 only if the device still runs its old application or sits in its bootloader
  (which answers the version query); never an application other than the old or the new
  image started;
- the OTA mode is off when the hand-over returns, and the lock controller's bus poll and the
  BLE chip's poll run again within 35 s (scaled, at least 6 s) of its end.

A broken invariant prints the seed and the command that repeats it; the run exits non-zero.
"""

import os
import random
import re
import subprocess
import sys
import threading
import time

from bench.bike import BikeBench
from bench.sandbox import Sandbox
from bench.vehicle import codec
from bench.vehicle.bootloaders import Misbehaviour, factory_flash
from bench.vehicle.images import TestImage

HEX_PATHS = {"display": "/iot/conf/DC35_CAN.hex", "c20": "/iot/conf/C20.hex",
             "cw40": "/iot/conf/CW40.hex", "gd32": "/iot/conf/GD32.hex"}
DRIVER_ARGS = {"display": ["display"], "c20": ["motor", "0"], "cw40": ["motor", "1"],
               "gd32": ["gd32"]}
ROADS = ("display", "c20", "cw40", "gd32")
BLE_POLL_IDS = (0xF402, 0xF404)
# shares of answers that misbehave, one of them per seed
BAD_SHARES = (0.02, 0.05, 0.10, 0.25, 0.40)


def plan(seed, roads):
    """What seed SEED runs: the road, the image and the misbehaviour's weights."""
    rnd = random.Random(seed)
    road = roads[seed % len(roads)]
    bad = rnd.choice(BAD_SHARES)
    weights = {"on_time": 1.0 - bad}
    for m in ("late", "twice", "never", "wrong_state", "garbage"):
        weights[m] = bad / 5
    block = {"display": 2048, "c20": 2048, "cw40": 2048, "gd32": 1024}[road]
    blocks = rnd.randint(1, 3)
    offset = rnd.randint(0, 8) * block
    image = TestImage.random(road, size=blocks * block - rnd.choice((0, 16)), seed=seed,
                             offset=offset)
    return road, image, weights, bad


class BootSoak:
    def __init__(self, build, scale_pct=10, say=print):
        self.build = build
        self.scale_pct = scale_pct
        self.say = say
        self.sb = Sandbox(build=build)
        self.bench = BikeBench(self.sb).start()
        self.driver = os.path.join(build, "tests", "boot_driver")
        if not os.path.exists(self.driver):
            raise SystemExit("tests/boot_driver not built in %s" % build)

    def close(self, keep=False):
        self.bench.stop()
        self.sb.close(keep=keep)

    def repeat_command(self, seed, roads):
        extra = "" if tuple(roads) == ROADS else " --roads " + ",".join(roads)
        return ("IOT_BUILD_DIR=%s PYTHONPATH=%s /usr/bin/python3 -m bench soak-boot --first %d "
                "--seeds 1 --scale %d%s" % (self.build, os.getcwd(), seed, self.scale_pct, extra))

    def run_seed(self, seed, roads=ROADS):
        """Runs one seed; returns (road, result, seconds, problems)."""
        road, image, weights, bad = plan(seed, roads)
        boot = self.bench.boot
        for dev in boot.all():
            dev.reset()
        dev = boot.device(road)
        old = bytes(factory_flash(dev.variant))
        image.write_hex(self.sb.path(HEX_PATHS[road]), crlf=bool(seed & 1))
        mis = Misbehaviour(seed, scale=self.scale_pct / 100.0, weights=weights)
        boot.misbehave(mis)
        env = dict(os.environ, IOT_ROOT=self.sb.root, BOOT_TIME_SCALE=str(self.scale_pct),
                   BOOT_LINGER_S="60")
        p = subprocess.Popen([self.driver] + DRIVER_ARGS[road], cwd=self.sb.root, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, errors="replace")
        out, problems = [], []
        result, seconds, ota = None, 0.0, None
        ended = None
        limit = time.monotonic() + 600
        reader = threading.Thread(target=lambda: out.extend(p.stdout), daemon=True)
        reader.start()
        try:
            while time.monotonic() < limit and p.poll() is None:
                m = re.search(r"result=(-?\d+) seconds=([\d.]+) ota_mode=(\d)", "".join(out[-5:]))
                if m:
                    ended = time.monotonic()
                    result, seconds, ota = int(m.group(1)), float(m.group(2)), int(m.group(3))
                    break
                time.sleep(0.02)
            if result is None:
                problems.append("the hand-over gave no result (exit %s)" % p.poll())
            else:
                boot.misbehave(None)
                problems += self.check(road, dev, image, old, result, ota, ended)
        finally:
            if p.poll() is None:
                p.kill()  # our own driver, by its process
            p.wait()
            reader.join(5)
        if problems:
            tail = "".join(out)[-1500:]
            log = ["%7.3f %s %s %s" % (t - mis.log[0][0], d, k if isinstance(k, str) else
                                        "0x%02X" % k, m)
                   for t, d, k, m in mis.log if m != "on_time"][-20:] if mis.log else []
            self.say("seed %d (%s, %d%% of answers misbehave): %s\n  misbehaving answers:\n    %s\n"
                     "  driver output (end):\n%s\n  repeat: %s"
                     % (seed, road, int(bad * 100), "; ".join(problems), "\n    ".join(log),
                        tail, self.repeat_command(seed, roads)))
        return road, result, seconds, problems

    def check(self, road, dev, image, old, result, ota, ended):
        problems = []
        sb = self.sb
        if ota != 0:
            problems.append("the OTA mode is still on after the hand-over")
        # the device settles: a switch to the application or the bootloader is quick
        sb.wait_for(lambda: dev.running() == "app", 1.0 if result == 1 else 0.3)
        mode = dev.running()
        with dev.lock:
            flash, running_image, seal_ok = bytes(dev.flash), dev.running_image, dev.seal_ok()
        if running_image not in (old, image.flash):
            problems.append("the device started an application that is neither the old nor the "
                            "new image")
        if result == 1:
            if mode != "app":
                problems.append("result 1 but the device is in its bootloader")
            if flash != image.flash:
                problems.append("result 1 but the flash differs from the image")
            if not seal_ok:
                problems.append("result 1 but the flash's seal is not valid")
            if running_image != image.flash:
                problems.append("result 1 but the device does not run the new image")
        elif result == 0:
            if mode == "app" and running_image != old:
                problems.append("result 0 but the device runs the new image")
            if mode == "boot" and dev.silent:
                problems.append("result 0, the device in a bootloader that does not answer")
        else:
            problems.append("result %d" % result)
        # the polls come back
        deadline = max(6.0, 35.0 * self.scale_pct / 100.0)
        lock_back = sb.wait_for(lambda: self.bench.lock.poll_frames(since=ended), deadline)
        ble_back = sb.wait_for(lambda: [f for f in self.bench.mcu.frames(since=ended)
                                        if f.source == codec.SERVICE and f.target == codec.BLE
                                        and f.msg_id in BLE_POLL_IDS],
                               max(0.1, deadline - (time.monotonic() - ended)))
        if not lock_back:
            problems.append("no bus poll within %.0f s of the end" % deadline)
        if not ble_back:
            problems.append("no BLE chip poll within %.0f s of the end" % deadline)
        return problems


def run(seeds, first=0, roads=ROADS, scale_pct=10, build=None, keep=False, say=print):
    """Runs SEEDS seeds from FIRST; returns the list of failing seeds."""
    from bench.sandbox import build_dir
    build = build or build_dir()
    soak = BootSoak(build, scale_pct, say)
    failed, tally, t0 = [], {}, time.monotonic()
    try:
        for seed in range(first, first + seeds):
            road, result, seconds, problems = soak.run_seed(seed, roads)
            key = (road, result if not problems else "broken")
            tally[key] = tally.get(key, 0) + 1
            if problems:
                failed.append(seed)
    finally:
        soak.close(keep=keep)
    lines = ["%-8s result 1: %3d  result 0: %3d  broken: %3d"
             % (r, tally.get((r, 1), 0), tally.get((r, 0), 0), tally.get((r, "broken"), 0))
             for r in roads]
    say("soak-boot: %d seeds (%d..%d) in %.0f s, %d broke an invariant%s\n  %s"
        % (seeds, first, first + seeds - 1, time.monotonic() - t0, len(failed),
           (": " + " ".join(map(str, failed))) if failed else "", "\n  ".join(lines)))
    return failed


def cmd_soak_boot(args):
    roads = tuple(r for r in args.roads.split(",") if r) if args.roads else ROADS
    for r in roads:
        if r not in ROADS:
            raise SystemExit("unknown road %s (display, c20, cw40, gd32)" % r)
    failed = run(args.seeds, args.first, roads, args.scale, keep=args.keep,
                 say=lambda s: print(s, flush=True))
    return 1 if failed else 0


def add_cli(sub):
    p = sub.add_parser("soak-boot", help="run the bootloader hand-overs against misbehaving "
                                         "bootloaders, seed after seed, and check invariants")
    p.add_argument("--seeds", type=int, default=200, help="how many seeds (default 200)")
    p.add_argument("--first", type=int, default=0, help="the first seed (default 0)")
    p.add_argument("--roads", help="comma-separated: display,c20,cw40,gd32 (default all)")
    p.add_argument("--scale", type=int, default=10,
                   help="the service's waits at this percentage of their time (default 10)")
    p.add_argument("--keep", action="store_true", help="keep the device root afterwards")
    p.set_defaults(func=cmd_soak_boot)


if __name__ == "__main__":
    sys.exit("use: python3 -m bench soak-boot --seeds N")
