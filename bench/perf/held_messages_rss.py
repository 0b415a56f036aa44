#!/usr/bin/python3
"""Memory of the service while its cloud dispatcher is busy and a flood comes in.

With the whole bench up, the lock controller line goes silent and a few motor
lock commands keep the dispatcher waiting for the bike (about 6 s each); then
FLOOD large requests (full 1024-byte records, distinct identifiers) are
published at once. The service's RSS is sampled before, at its peak while the
dispatcher is busy, and after the line answers again and the dispatcher has
caught up (a marker request answered); the table also gives how many of the
flood were answered (the rest were dropped: the queue holds 20 and lets 100
wait).

  IOT_BUILD_DIR=/tmp/build /usr/bin/python3 bench/perf/held_messages_rss.py [--flood 20000]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from online_bike import OnlineBike, table  # noqa: E402

from bench.cloud_client import command_request  # noqa: E402


def service_rss_kib(sb):
    host = sb.proc.pid
    with open("/proc/%d/task/%d/children" % (host, host)) as f:
        pid = int(f.read().split()[0])
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flood", type=int, default=20000)
    args = ap.parse_args()
    with OnlineBike(build=os.environ.get("IOT_BUILD_DIR")) as bike:
        client, sb = bike.cloud.client, bike.sb
        topic = "pt/ebike/devices/%s/cmd/request/" % client.imei
        time.sleep(2)  # settle after start-up before the first figure
        before = service_rss_kib(sb)
        bike.bike.lock.silent = True
        for i in range(4):
            client.send_command(2, b"\x01\x00", req_id="busy%d" % i)
        time.sleep(1)
        rec = command_request(1002, b"\x2c\x01") + bytes(1024 - 15)
        text = rec.hex().upper()
        since = client.mark()
        t0 = time.monotonic()
        for i in range(args.flood):
            client.client.publish(topic + "flood%d" % i, text, qos=1)
        peak = before
        while time.monotonic() < t0 + 20:
            peak = max(peak, service_rss_kib(sb))
            time.sleep(0.2)
        bike.bike.lock.silent = False
        marker = client.send_command(1001, b"M")
        client.wait_for("cmd_response", lambda m: m.req_id == marker, 300, since)
        time.sleep(2)
        after = service_rss_kib(sb)
        answered = sum(1 for m in client.uplinks("cmd_response", since)
                       if m.req_id.startswith("flood"))
        print(table(["figure", "value"], [
            ["flood (requests of %d characters)" % len(text), "%d" % args.flood],
            ["RSS before (KiB)", "%d" % before],
            ["RSS peak while busy (KiB)", "%d" % peak],
            ["RSS after catching up (KiB)", "%d" % after],
            ["flood requests answered", "%d" % answered],
        ]))


if __name__ == "__main__":
    main()
