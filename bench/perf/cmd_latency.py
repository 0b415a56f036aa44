#!/usr/bin/python3
"""Cloud command round trip with the whole bench up (parked bike, one battery).

Times publish -> response at the bench's cloud client for 200 sequential motor
lock commands (they go over the bike bus and wait for the motor controller) and
200 sequential diagnosis echoes (answered without the bus), then sends a burst
of 100 motor-lock commands without waiting and counts the answers, the time to
the last one and whether they came in the order of the requests.

  IOT_BUILD_DIR=/tmp/build /usr/bin/python3 bench/perf/cmd_latency.py [--count 200] [--burst 100]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from online_bike import OnlineBike, percentile, table  # noqa: E402

from bench.cloud_client import command_request  # noqa: E402


def sequential(client, cmd, bodies, count, timeout):
    """Round-trip times in ms of COUNT commands sent one at a time; lost ones counted."""
    times, lost = [], 0
    for i in range(count):
        since = client.mark()
        t0 = time.monotonic()
        req_id = client.send_command(cmd, bodies[i % len(bodies)])
        r = client.wait_for("cmd_response", lambda m, rid=req_id: m.req_id == rid, timeout, since)
        if r is None:
            lost += 1
        else:
            times.append((r.time - t0) * 1000.0)
    return sorted(times), lost


def burst(client, count, timeout):
    """(answered, seconds to the last answer, in request order) of COUNT lock commands."""
    since = client.mark()
    ids = ["burst%d-%d" % (os.getpid(), i) for i in range(count)]
    topic = "pt/ebike/devices/%s/cmd/request/" % client.imei
    t0 = time.monotonic()
    infos = []
    for i, rid in enumerate(ids):
        rec = command_request(2, bytes([i & 1, 0]))
        infos.append(client.client.publish(topic + rid, rec.hex().upper(), qos=1))
    wanted = set(ids)
    deadline = t0 + timeout
    while time.monotonic() < deadline:
        got = [m for m in client.uplinks("cmd_response", since) if m.req_id in wanted]
        if len(got) >= count:
            break
        time.sleep(0.05)
    got = [m for m in client.uplinks("cmd_response", since) if m.req_id in wanted]
    seen = []
    for m in got:
        if m.req_id not in seen:
            seen.append(m.req_id)
    last = max((m.time for m in got), default=t0)
    in_order = seen == ids[:len(seen)] and len(seen) == len(got)
    return len(seen), last - t0, in_order, len(got) - len(seen)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=None, help="build directory (default: IOT_BUILD_DIR)")
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--burst", type=int, default=100)
    ap.add_argument("--settle", type=float, default=5.0, help="seconds online before measuring")
    args = ap.parse_args()

    with OnlineBike(build=args.build) as ob:
        client = ob.cloud.client
        time.sleep(args.settle)
        rows = []
        for name, cmd, bodies in (("motor lock (bus)", 2, [b"\x01\x00", b"\x00\x00"]),
                                  ("diagnosis echo", 1001, [b"\x01\x02\x03\x04"])):
            t, lost = sequential(client, cmd, bodies, args.count, timeout=10)
            rows.append([name, len(t), lost] +
                        ["%.1f" % percentile(t, p) for p in (50, 90, 99)] +
                        ["%.1f" % (t[-1] if t else float("nan"))])
        print("Command round trip, publish -> response at the cloud client (ms), "
              "%d sequential commands each" % args.count)
        print(table(["command", "answered", "lost", "p50", "p90", "p99", "max"], rows))
        print()
        answered, secs, ordered, dup = burst(client, args.burst, timeout=120)
        print("Burst of %d motor-lock commands, published back to back" % args.burst)
        print(table(["sent", "answered", "time to last answer (s)", "in request order",
                     "duplicates"],
                    [[args.burst, answered, "%.2f" % secs, "yes" if ordered else "no", dup]]))
        print()
        print("time server: %s" % ob.time_server())
    return 0


if __name__ == "__main__":
    sys.exit(main())
