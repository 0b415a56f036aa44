#!/usr/bin/python3
"""A full bootloader transfer over a line paced at its real speed, against its wire time.

Makes a full random image for the device with srec_cat (every block carries data), brings up
the bench's bike with the lock-controller and MCU lines paced at 38400 baud (10 bits a byte),
runs the service's hand-over (tests/boot_driver) and compares:

  hand-over   the hand-over's own duration (HEX reading included)
  waits       the waits the sequence prescribes: the pause after the file was read (1 s) and
              after the switch to the bootloader (100 ms)
  wire        the bytes that went over the line in both directions while it ran, 10 bits each

The transfer must take no more than 1.10 x its wire time once the prescribed waits are taken
out: nothing may idle between a bootloader's answer and the next frame.

  IOT_BUILD_DIR=/tmp/build /usr/bin/python3 bench/perf/boot_transfer.py [--device display]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from bench.bike import BikeBench  # noqa: E402
from bench.sandbox import Sandbox  # noqa: E402
from bench.vehicle import codec  # noqa: E402
from bench.vehicle.images import TestImage  # noqa: E402

HEX = {"display": "/iot/conf/DC35_CAN.hex", "gd32": "/iot/conf/GD32.hex",
       "cw40": "/iot/conf/CW40.hex", "c20": "/iot/conf/C20.hex"}
DRIVER = {"display": ["display"], "gd32": ["gd32"], "cw40": ["run", "cw40"],
          "c20": ["run", "c20"]}
PRESCRIBED_S = 1.0 + 0.1
LIMIT = 1.10


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--device", choices=sorted(HEX), default="display")
    ap.add_argument("--baud", type=int, default=38400)
    ap.add_argument("--seed", type=int, default=2024)
    args = ap.parse_args()

    sb = Sandbox()
    driver = os.path.join(sb.build, "tests", "boot_driver")
    if not os.path.exists(driver):
        sys.exit("tests/boot_driver not built in %s (set IOT_BUILD_DIR)" % sb.build)
    bench = BikeBench(sb, pace_baud=args.baud).start()
    try:
        image = TestImage.random(args.device, seed=args.seed)
        image.write_hex(sb.path(HEX[args.device]))
        dev = bench.boot.device(args.device)
        pacer = bench.lock.pacer
        rx0, tx0 = pacer.counts()
        t0 = time.monotonic()
        p = subprocess.run([driver, *DRIVER[args.device]], cwd=sb.root,
                           env=dict(os.environ, IOT_ROOT=sb.root), capture_output=True, text=True)
        wall = time.monotonic() - t0
        rx1, tx1 = pacer.counts()
        line = [ln for ln in p.stdout.splitlines() if ln.startswith("result=")]
        if not line:
            sys.exit("the hand-over gave no result:\n" + p.stdout[-2000:] + p.stderr)
        fields = dict(kv.split("=") for kv in line[-1].split())
        result, handover = int(fields["result"]), float(fields["seconds"])
        ok_image = bytes(dev.flash) == image.flash

        frames = [(t, f) for t, f in bench.lock.items(codec.Frame) if f.source in (codec.BOOTLOADER,
                  codec.SERVICE) and f.msg_id in (0x0003, 0x0007) and f.target == dev.variant.address]
        window = frames[-1][0] - frames[0][0] if len(frames) > 1 else 0.0
        rx, tx = rx1 - rx0, tx1 - tx0
        wire = pacer.wire_seconds(rx + tx)
        busy = handover - PRESCRIBED_S
        ratio = busy / wire if wire else float("inf")
        print("device            %s, %d blocks of %d bytes, line paced at %d baud"
              % (args.device, len(dev.blocks), dev.variant.block, args.baud))
        print("result            %d, device holds the image: %s, seal %08x"
              % (result, "yes" if ok_image else "NO", image.seal))
        print("bytes on the line %d to the device, %d back" % (rx, tx))
        print("wire time         %.2f s" % wire)
        print("hand-over         %.2f s (driver process %.2f s)" % (handover, wall))
        print("prescribed waits  %.2f s (file read 1 s, switch to bootloader 0.1 s)" % PRESCRIBED_S)
        print("bus window        %.2f s (first bootloader frame to the last)" % window)
        print("hand-over - waits %.2f s = %.3f x wire time (limit %.2f)" % (busy, ratio, LIMIT))
        ok = result == 1 and ok_image and ratio <= LIMIT
        print("PASS" if ok else "FAIL")
        return 0 if ok else 1
    finally:
        bench.stop()
        sb.close()


if __name__ == "__main__":
    sys.exit(main())
