#!/usr/bin/python3
"""The service at rest with the whole bench up (parked bike, one battery, GNSS fix and
motion sensors parked, online).

After a warm-up, one window without a tracer gives CPU, context switches and the
wake-ups of every thread (its voluntary context switches: each is a sleep
that something ended); memory and threads are read at its end. A second window
of the same length under `strace -f -c` gives the system calls per second by
kind (the tracer slows the process, so it has a window of its own).

  IOT_BUILD_DIR=/tmp/build /usr/bin/python3 bench/perf/idle.py [--warmup 30] [--window 60]
      [--without-sensing]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from online_bike import OnlineBike, proc_cpu, status_kb, table, threads  # noqa: E402


def strace_counts(path):
    """{syscall: calls} from an strace -c summary."""
    calls = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\S+)\s*$", line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1))
    return calls


def quiet_window(pid, seconds):
    t0 = time.monotonic()
    c0 = proc_cpu(pid)
    th0 = threads(pid)
    time.sleep(seconds)
    th1 = threads(pid)
    c1 = proc_cpu(pid)
    dt = time.monotonic() - t0
    per_thread = []
    vol = invol = 0
    precise = 0.0
    for tid, (name, cpu, v, i) in th1.items():
        cpu0, v0, i0 = th0.get(tid, (name, 0.0, 0, 0))[1:]
        per_thread.append((name, tid, (v - v0) / dt, (i - i0) / dt))
        vol += v - v0
        invol += i - i0
        precise += cpu - cpu0
    return {
        # the scheduler's nanosecond account of the threads, or the process's
        # tick account when that is larger (it also covers threads that ended)
        "cpu": max(precise, c1 - c0) / dt * 100.0,
        "rss": status_kb(pid, "VmRSS"),
        "threads": len(th1),
        "ctxsw": (vol + invol) / dt,
        "per_thread": sorted(per_thread, key=lambda r: -(r[2] + r[3])),
    }


def traced_window(pid, seconds, workdir):
    out = os.path.join(workdir, "strace-idle.txt")
    p = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.monotonic()
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    p.wait(20)
    dt = time.monotonic() - t0
    calls = strace_counts(out)
    return {k: v / dt for k, v in calls.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=None, help="build directory (default: IOT_BUILD_DIR)")
    ap.add_argument("--warmup", type=float, default=30.0)
    ap.add_argument("--window", type=float, default=60.0)
    ap.add_argument("--without-sensing", action="store_true",
                    help="no motion sensors and a GNSS receiver without a fix")
    args = ap.parse_args()

    with OnlineBike(build=args.build, sensing=not args.without_sensing) as ob:
        pid = ob.service_pid()
        time.sleep(args.warmup)
        q = quiet_window(pid, args.window)
        calls = traced_window(pid, args.window, ob.sb.path("/run"))
        total = sum(calls.values())

        print("Service at rest, %.0f s after a %.0f s warm-up (parked bike, one battery, %s, "
              "online)" % (args.window, args.warmup,
                           "no sensors, GNSS without a fix" if args.without_sensing
                           else "GNSS and sensors parked"))
        print(table(["measure", "value"], [
            ["CPU (% of one core)", "%.2f" % q["cpu"]],
            ["RSS (MiB)", "%.1f" % (q["rss"] / 1024.0)],
            ["threads", q["threads"]],
            ["system calls / s (strace window)", "%.1f" % total],
            ["context switches / s", "%.1f" % q["ctxsw"]],
        ]))
        print()
        print("System calls per second by kind")
        print(table(["call", "per s"],
                    [[k, "%.1f" % v] for k, v in sorted(calls.items(), key=lambda kv: -kv[1])
                     if v >= 0.05]))
        print()
        print("Wake-ups per thread (voluntary switches / s; involuntary beside)")
        print(table(["thread", "tid", "wake-ups / s", "involuntary / s"],
                    [[n, t, "%.2f" % v, "%.2f" % i] for n, t, v, i in q["per_thread"]]))
        print()
        print("time server: %s" % ob.time_server())
    return 0


if __name__ == "__main__":
    sys.exit(main())
