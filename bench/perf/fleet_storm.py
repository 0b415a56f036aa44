#!/usr/bin/python3
"""The fleet's figures: cost per parked bike, a command to all, and the reconnect storm.

    IOT_BUILD_DIR=build /usr/bin/python3 bench/perf/fleet_storm.py --bikes 200 \\
        [--broker mosquitto|cluster] [--label after] [--out bench/perf/results] [--net]

Brings up the fleet (bench.fleet), waits until every bike is subscribed, then measures each
bike's service (iot-host and the service it runs): RSS, threads and CPU over --parked-seconds
while parked; sends one command to every bike (answered fraction, round trip p50/p99); then
kills one broker node (cluster) or restarts the broker (mosquitto) and records, per second,
the connects the broker side accepted and the bikes subscribed, until every bike is back
(--net: then the modem network dropped for --net-down seconds as well). Prints a table and
writes everything as JSON to OUT/fleet-BROKER-N-LABEL.json (bench/perf/fleet_plot.py draws the
storm from it). Pin it as the machine needs, e.g. `taskset -c 6-14 ...`.
"""

import argparse
import json
import os
import statistics
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from bench import ptyns  # noqa: E402
from bench.fleet import Fleet, fault_script, write_report  # noqa: E402


def parked_cost(fleet, seconds):
    a = fleet.bike_stats()
    t0 = time.monotonic()
    time.sleep(seconds)
    b = fleet.bike_stats()
    dt = time.monotonic() - t0
    rows = []
    for i in sorted(b):
        if i in a:
            rows.append({"bike": i, "rss_kb": b[i]["rss_kb"], "threads": b[i]["threads"],
                         "cpu_pct": 100.0 * (b[i]["cpu_s"] - a[i]["cpu_s"]) / dt})

    def stat(key):
        v = [r[key] for r in rows]
        return {"mean": statistics.mean(v), "median": statistics.median(v), "max": max(v),
                "min": min(v)} if v else None

    total_cpu = sum(r["cpu_pct"] for r in rows)
    return {"seconds": dt, "bikes": len(rows), "rss_kb": stat("rss_kb"),
            "threads": stat("threads"), "cpu_pct": stat("cpu_pct"), "cpu_pct_total": total_cpu,
            "rows": rows}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bikes", type=int, default=20)
    ap.add_argument("--broker", choices=("mosquitto", "cluster"), default="mosquitto")
    ap.add_argument("--cluster-kind", choices=("rabbitmq", "nats"), default="rabbitmq")
    ap.add_argument("--label", default="run")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  "results"))
    ap.add_argument("--per-worker", type=int, default=25)
    ap.add_argument("--parked-seconds", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=20.0,
                    help="seconds after the last bike is online before measuring")
    ap.add_argument("--net", action="store_true", help="also drop the modem network")
    ap.add_argument("--net-down", type=float, default=60.0)
    ap.add_argument("--broker-down", type=float, default=5.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--online-timeout", type=float, default=600.0)
    ap.add_argument("--recovery-timeout", type=float, default=300.0)
    args = ap.parse_args()
    note = ptyns.enter()
    if note:
        print(note)
    print("fleet seed %d" % args.seed, flush=True)

    def printer(line, text):
        print("%s [%s] %s" % (time.strftime("%H:%M:%S"), line, text), flush=True)

    fleet = Fleet(args.bikes, broker=args.broker, per_worker=args.per_worker, seed=args.seed,
                  printer=printer, cluster_kind=args.cluster_kind)
    report = {"bikes": args.bikes, "broker": args.broker, "label": args.label,
              "build": fleet.build, "cpus": sorted(os.sched_getaffinity(0)),
              "date": time.strftime("%Y-%m-%d %H:%M:%S")}
    os.makedirs(args.out, exist_ok=True)
    side = args.broker if args.broker == "mosquitto" else args.cluster_kind
    path = os.path.join(args.out, "fleet-%s-%d-%s.json" % (side, args.bikes, args.label))
    try:
        fleet.start()
        report["broker_side"] = fleet.side.kind
        t = time.time()
        if not fleet.wait_online(timeout=args.online_timeout):
            report["failed"] = "%d of %d online" % (fleet.online_count(), args.bikes)
            printer("perf", report["failed"])
            write_report(path, report)
            return 1
        report["startup_s"] = time.time() - t
        time.sleep(args.settle)
        printer("perf", "parked cost over %.0f s" % args.parked_seconds)
        report["parked"] = parked_cost(fleet, args.parked_seconds)
        fa = types.SimpleNamespace(online_timeout=60, settle=0, broker_down=args.broker_down,
                                   recovery_timeout=args.recovery_timeout, tail=10.0,
                                   only_broker=not args.net, net_down=args.net_down)
        fault_script(fleet, fa, report)
        report["online_samples"] = len(fleet.samples)
    finally:
        fleet.close()
        write_report(path, report)
    p = report.get("parked") or {}
    c = report.get("command_1") or {}
    s = report.get("broker_storm") or {}

    def ms(v):
        return "-" if v is None else "%.0f" % (v * 1000)

    print("\n| bikes | broker | label | RSS/bike MiB | threads/bike | CPU/bike parked % | "
          "answered | p50 ms | p99 ms | all back s | peak connects/s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    print("| %d | %s | %s | %.1f | %.0f | %.2f | %d/%d | %s | %s | %s | %s |" % (
        args.bikes, args.broker, args.label,
        (p.get("rss_kb") or {}).get("mean", 0) / 1024.0, (p.get("threads") or {}).get("mean", 0),
        (p.get("cpu_pct") or {}).get("mean", 0), c.get("answered", 0), c.get("targets", 0),
        ms(c.get("p50")), ms(c.get("p99")),
        "-" if report.get("broker_recovery_s") is None else "%.1f" % report["broker_recovery_s"],
        s.get("peak_connects_per_s", "-")))
    print("report: %s" % path)
    return 0 if report.get("broker_recovery_s") is not None else 1


if __name__ == "__main__":
    sys.exit(main())
