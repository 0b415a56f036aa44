#!/usr/bin/python3
"""Bytes the service writes to /iot/log per hour.

Brings up the whole bench (modem simulator, virtual bike, broker, time server
when one can be started) around the service and measures what /iot/log grows
by over a window after a warm-up, in three cases:

  parked    the bike standing, display status every second, the 50-frame poll
  riding    the same bike ridden (speed, odometer, power change every poll)
  garbage   the parked bike with RATE bytes a second of garbage on the lock
            line (random bytes and frames with a broken byte), as a bad cable
  flood     the parked bike with its dealer line open and valid queries at
            line speed on the dealer line (115200 baud) and the phone-app
            line (38400 baud), each answered by the service

and prints one table with the bytes per hour each case extrapolates to and,
for the flood, the log bytes per input byte (each line's log budget bounds it).

  /usr/bin/python3 bench/perf/log_volume.py [--seconds 60] [--warmup 20]
      [--rate 1048576] [--cases parked,riding,garbage,flood] [--build DIR]
"""

import argparse
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from bench import modem_sim  # noqa: E402
from bench.bike import BikeBench  # noqa: E402
from bench.cloud import CloudPeers  # noqa: E402
from bench.sandbox import Sandbox  # noqa: E402
from bench.vehicle import codec  # noqa: E402


def log_bytes(sb):
    total = 0
    for p in sb.log_files():
        try:
            total += os.path.getsize(p)
        except OSError:
            pass
    return total


def garbage_blocks(seed):
    """Endless 4 KiB blocks: random bytes, or answer frames with one byte broken."""
    rnd = random.Random(seed)
    answers = [codec.frame(codec.SERVICE, codec.MOTOR, 0x010D, bytes([1, 2, 3, 4])),
               codec.frame(codec.SERVICE, codec.BATTERIES[0], 0xF507, bytes([80])),
               codec.frame(codec.BROADCAST, codec.DISPLAY, 0xF107, bytes([1]))]
    while True:
        if rnd.random() < 0.5:
            yield os.urandom(4096)
        else:
            out = bytearray()
            while len(out) < 4096:
                f = bytearray(rnd.choice(answers))
                i = rnd.randrange(1, len(f))
                f[i] ^= 1 << rnd.randrange(8)
                out += f
            yield bytes(out[:4096])


class GarbageWriter:
    """Writes RATE bytes a second to the lock line (as fast as the line takes them, at most)."""

    def __init__(self, lock_peer, rate):
        self.peer = lock_peer
        self.rate = rate
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.t0 = time.monotonic()
        self._thread.start()
        return self

    def _run(self):
        blocks = garbage_blocks(7)
        while not self._stop.is_set():
            due = (time.monotonic() - self.t0) * self.rate
            if self.sent >= due:
                time.sleep(0.005)
                continue
            block = next(blocks)
            self.peer.write_raw(block)
            self.sent += len(block)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.sent / max(1e-9, time.monotonic() - self.t0)


class QueryFlood:
    """Writes one valid query frame over and over at RATE bytes a second to a line."""

    def __init__(self, peer, frame, rate):
        self.peer, self.frame, self.rate = peer, frame, rate
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.t0 = time.monotonic()
        self._thread.start()
        return self

    def _run(self):
        block = self.frame * max(1, 256 // len(self.frame))
        while not self._stop.is_set():
            if self.sent >= (time.monotonic() - self.t0) * self.rate:
                time.sleep(0.005)
                continue
            self.peer.write_raw(block)
            self.sent += len(block)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.sent


def quiet(*_):
    pass


def run_case(case, args):
    sb = Sandbox(build=args.build)
    ns = argparse.Namespace()
    peers = []
    garbage = None
    try:
        peers.append(modem_sim.attach(sb, ns, quiet))
        bike = BikeBench(sb, quiet, riding=(case == "riding")).start()
        peers.append(bike)
        cloud = CloudPeers(sb, quiet, ntp=True, watch=False)
        peers.append(cloud)
        sb.start(extra_args=["--factory"] if case == "flood" else [])
        if not sb.wait_output(r"start-up done|SDK Version", timeout=60):
            raise RuntimeError("service did not start:\n" + sb.output()[-2000:])
        if case == "flood" and not sb.wait_output(r"dealer line opened", timeout=60):
            raise RuntimeError("the dealer line did not open:\n" + sb.output()[-2000:])
        time.sleep(args.warmup)
        b0, t0 = log_bytes(sb), time.monotonic()
        floods = []
        if case == "garbage":
            garbage = GarbageWriter(bike.lock, args.rate).start()
        if case == "flood":
            # the version query from the dealer tool, the model query from the app
            floods = [QueryFlood(bike.dealer, codec.frame(codec.SERVICE, 0x09, 0xF418, b""),
                                 11520).start(),
                      QueryFlood(bike.mcu, codec.frame(codec.SERVICE, codec.APP, 0xF41B, b""),
                                 3840).start()]
        time.sleep(args.seconds)
        rate = garbage.stop() if garbage else 0.0
        flood_in = sum(f.stop() for f in floods)
        b1, t1 = log_bytes(sb), time.monotonic()
        if not sb.running():
            raise RuntimeError("the service ended during the run:\n" + sb.output()[-2000:])
        per_hour = (b1 - b0) * 3600.0 / (t1 - t0)
        return {"case": case, "seconds": t1 - t0, "bytes": b1 - b0, "per_hour": per_hour,
                "garbage_rate": rate, "ntp": cloud.ntp is not None, "flood_in": flood_in}
    finally:
        for p in reversed(peers):
            try:
                p.stop()
            except Exception:
                pass
        sb.close()


def human(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(n) < 1024 or unit == "GiB":
            return "%.1f %s" % (n, unit)
        n /= 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0, help="measuring window per case")
    ap.add_argument("--warmup", type=float, default=20.0, help="seconds after start-up first")
    ap.add_argument("--rate", type=int, default=1 << 20, help="garbage bytes per second")
    ap.add_argument("--cases", default="parked,riding,garbage,flood")
    ap.add_argument("--build", default=None, help="build directory (default: IOT_BUILD_DIR or build)")
    args = ap.parse_args()

    rows = [run_case(c, args) for c in args.cases.split(",") if c]
    print("bytes written to /iot/log (window %.0f s after %.0f s warm-up)" % (args.seconds, args.warmup))
    print("%-8s %12s %14s %20s %22s" % ("case", "window", "per hour", "garbage delivered",
                                         "log bytes / input byte"))
    for r in rows:
        g = "%s/s" % human(r["garbage_rate"]) if r["case"] == "garbage" else "-"
        if r["case"] == "flood":
            g = "%s in" % human(r["flood_in"])
            per_in = "%.3f" % (r["bytes"] / float(max(1, r["flood_in"])))
        else:
            per_in = "-"
        print("%-8s %12s %14s %20s %22s" % (r["case"], human(r["bytes"]), human(r["per_hour"]), g,
                                            per_in))
    if not all(r["ntp"] for r in rows):
        print("(no time server could be started for some cases: the time thread kept retrying)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
