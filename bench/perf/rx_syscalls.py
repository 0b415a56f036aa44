#!/usr/bin/python3
"""System calls per received frame on the lock-controller line.

Starts the service in a sandbox with pty lines, attaches `strace -c` to the
line's receiver thread ("lock_rx") and to its handler thread ("lock_hd"),
writes N valid frames to HSL1 and reports the calls per frame. The receiver
must stay at or below 3 system calls per frame on a busy line.

  /usr/bin/python3 bench/perf/rx_syscalls.py [--frames 10000] [--pace baud|burst]

--pace baud (default) writes one frame at a time at the line's 38400 baud,
the worst case for a bulk reader (every frame arrives on its own);
--pace burst writes back to back as fast as the pty takes them.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from bench.sandbox import Sandbox  # noqa: E402
from bench.vehicle import codec  # noqa: E402


def descendants(pid):
    """PID and every process below it (the host runs the service in a child)."""
    parents = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    parents[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += [c for c, pp in parents.items() if pp == p]
    return found


def tids_by_name(pid):
    out = {}
    for proc in descendants(pid):
        try:
            tasks = os.listdir("/proc/%d/task" % proc)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/comm" % (proc, tid)) as f:
                    out.setdefault(f.read().strip(), []).append(int(tid))
            except OSError:
                pass
    return out


def strace_total(path):
    """(total calls, {syscall: calls}) from an strace -c summary."""
    calls = {}
    total = 0
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\S+)\s*$", line)
            if not m:
                continue
            if m.group(2) == "total":
                total = int(m.group(1))
            else:
                calls[m.group(2)] = int(m.group(1))
    return total, calls


def drain(line, stop, seen):
    parser = codec.StreamParser()
    while not stop.is_set():
        data = line.read(0.2)
        for f in parser.feed(data):
            seen.append(f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=10000)
    ap.add_argument("--pace", choices=("baud", "burst"), default="baud")
    ap.add_argument("--build", default=None, help="build directory (default: IOT_BUILD_DIR or build)")
    ap.add_argument("--max", type=float, default=3.0, help="largest acceptable calls per frame")
    args = ap.parse_args()

    sb = Sandbox(build=args.build)
    lock = sb.add_pty("/dev/ttyHSL1")
    mcu = sb.add_pty("/dev/ttyHSL2")
    stop = threading.Event()
    seen = []
    drains = [threading.Thread(target=drain, args=(l, stop, s), daemon=True)
              for l, s in ((lock, seen), (mcu, []))]
    for t in drains:
        t.start()
    traces = []
    try:
        sb.start()
        if not sb.wait_output(r"start-up done|SDK Version", timeout=30):
            print("service did not start", file=sys.stderr)
            return 2
        pid = sb.proc.pid
        names = sb.wait_for(lambda: (lambda n: n if "lock_rx" in n and "lock_hd" in n else None)(
            tids_by_name(pid)), timeout=10)
        if not names:
            print("receiver threads not found", file=sys.stderr)
            return 2
        for name in ("lock_rx", "lock_hd"):
            out = os.path.join(sb.root, "run", "strace-%s.txt" % name)
            p = subprocess.Popen(["strace", "-c", "-o", out, "-p", str(names[name][0])],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            traces.append((name, p, out))
        time.sleep(1.0)

        # Frames the service accepts and drops without answering (0x0001 is ignored).
        payload = codec.frame(codec.SERVICE, codec.DISPLAY, 0x0001, b"\x11\x22\x33\x44")
        t0 = time.monotonic()
        if args.pace == "baud":
            per_frame = len(payload) * 10 / 38400.0
            next_t = time.monotonic()
            for _ in range(args.frames):
                lock.write(payload)
                next_t += per_frame
                delay = next_t - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        else:
            block = payload * 64
            left = args.frames
            while left > 0:
                k = min(64, left)
                lock.write(block[:k * len(payload)])
                left -= k
        # A query at the end: its answer means everything before it was handled.
        # (A burst can overfill the receive ring, which then drops whole frames,
        # so the query is repeated until it is answered.)
        queries = 0
        done = False
        while not done and queries < 60:
            lock.write(codec.frame(codec.SERVICE, codec.DISPLAY, 0xF418))
            queries += 1
            done = sb.wait_for(lambda: any(f.msg_id == 0xF418 and f.target == codec.DISPLAY
                                           for f in seen), timeout=2)
        elapsed = time.monotonic() - t0
        time.sleep(0.5)
        for _, p, _ in traces:
            p.send_signal(signal.SIGINT)
        for _, p, _ in traces:
            p.wait(10)
        if not done:
            print("the closing query was not answered", file=sys.stderr)
            return 2
        frames = args.frames + queries
        print("frames %d, pace %s, %.1f s" % (frames, args.pace, elapsed))
        result = 0
        for name, _, out in traces:
            total, calls = strace_total(out)
            top = ", ".join("%s %d" % kv for kv in sorted(calls.items(), key=lambda kv: -kv[1])[:5])
            print("%-8s %7d calls  %.2f per frame  (%s)" % (name, total, total / frames, top))
            if name == "lock_rx" and total / frames > args.max:
                result = 1
        print("receive path (lock_rx): %s" % ("ok" if result == 0 else "over %.1f calls per frame" % args.max))
        return result
    finally:
        for _, p, _ in traces:
            if p.poll() is None:
                p.kill()
        stop.set()
        sb.close()


if __name__ == "__main__":
    sys.exit(main())
