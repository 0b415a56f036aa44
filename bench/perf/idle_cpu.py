#!/usr/bin/python3
"""Idle CPU of the service with the whole bench up and the bike parked.

Brings up the virtual bike (lock controller, MCU board), the modem simulator
with its GNSS receiver (parked, with a fix), the motion sensors (parked), the
broker and the time server; starts the service, waits until it is online and
its sensor loop samples, then measures the service process over a window:
CPU time (user + system, from /proc) and, per thread, CPU and wake-ups
(voluntary context switches) per second. The service must stay within 0.3 %
of one core.

  /usr/bin/python3 bench/perf/idle_cpu.py [--seconds 60] [--without-sensing]

--without-sensing leaves the sensors out and gives the receiver no fix, for
comparison (the GNSS engine then idles with its receiver on and no fix).
Needs IOT_BUILD_DIR (or ./build) with iot-host and the library.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from bench.bike import BikeBench  # noqa: E402
from bench.cloud import CloudPeers  # noqa: E402
from bench.modem_sim import ModemSim  # noqa: E402
from bench.sandbox import Sandbox  # noqa: E402
from bench.sensors import SensorBench  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
LIMIT_PERCENT = 0.3


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(d))
            except (OSError, IndexError, ValueError):
                pass
    return out


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime, seconds


def threads(pid):
    """{tid: (name, cpu seconds, voluntary switches, involuntary switches)}; the
    CPU time comes from the scheduler's nanosecond account (schedstat)."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open("%s/%s/comm" % (base, tid)) as f:
                name = f.read().strip()
            with open("%s/%s/schedstat" % (base, tid)) as f:
                cpu = int(f.read().split()[0]) / 1e9
            vol = invol = 0
            with open("%s/%s/status" % (base, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        invol = int(line.split()[1])
            out[int(tid)] = (name, cpu, vol, invol)
        except OSError:
            pass
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--without-sensing", action="store_true")
    args = ap.parse_args()

    sb = Sandbox(ini_overrides={"TidyDataInterval": 30})
    peers = []
    try:
        modem = ModemSim(sb).start()
        peers.append(modem)
        if args.without_sensing:
            modem.gnss.lose_fix()
        else:
            modem.gnss.park()
            peers.append(SensorBench(sb).start())
        peers.append(BikeBench(sb).start())
        cloud = CloudPeers(sb, printer=None, ntp=True)
        peers.append(cloud)
        sb.start()
        imei = modem.state.imei
        ok = sb.wait_for(lambda: ("%s 1 pt/ebike/devices/%s/cmd/request/+" % (imei, imei))
                         in cloud.broker.log(), timeout=90)
        if not ok:
            print("the service did not come online:\n" + sb.output()[-2000:])
            return 2
        time.sleep(20)  # past the sensor loop's start delay; the first reports are out
        kids = children(sb.proc.pid)
        if not kids:
            print("no service process below iot-host")
            return 2
        pid = kids[0]
        t0, c0, th0 = time.monotonic(), proc_cpu(pid), threads(pid)
        time.sleep(args.seconds)
        t1, c1, th1 = time.monotonic(), proc_cpu(pid), threads(pid)
        wall = t1 - t0
        # Threads that lived through the window, in nanoseconds; the process
        # tick account (10 ms granularity) also covers threads that ended.
        precise = sum(th1[t][1] - th0.get(t, (None, 0.0))[1] for t in th1)
        total = max(precise, c1 - c0) / wall * 100.0
        rows = []
        for tid, (name, cpu, vol, invol) in th1.items():
            b = th0.get(tid, (name, 0.0, 0, 0))
            rows.append((name, tid, (cpu - b[1]) * 1000.0, (vol - b[2]) / wall,
                         (invol - b[3]) / wall))
        rows.sort(key=lambda r: (-r[3], r[0]))
        mode = "GNSS receiver without fix, no sensors" if args.without_sensing else \
            "GNSS parked with a fix, sensors parked"
        print("service idle over %.0f s (%s), bike parked" % (wall, mode))
        print("%-16s %8s %12s %14s %16s" % ("thread", "tid", "cpu ms", "wake-ups/s", "preempted/s"))
        for name, tid, cpu_ms, wake, pre in rows:
            print("%-16s %8d %12.1f %14.2f %16.2f" % (name, tid, cpu_ms, wake, pre))
        print("%-16s %8s %12.1f   (process tick account: %.0f ms)" %
              ("total", "", precise * 1000.0, (c1 - c0) * 1000.0))
        print("CPU of one core: %.3f %% (limit %.1f %%): %s" %
              (total, LIMIT_PERCENT, "within" if total <= LIMIT_PERCENT else "OVER"))
        return 0 if total <= LIMIT_PERCENT else 1
    finally:
        sb.stop()
        for p in reversed(peers):
            try:
                p.stop()
            except Exception:
                pass
        sb.close()


if __name__ == "__main__":
    sys.exit(main())
