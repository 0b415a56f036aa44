#!/usr/bin/python3
"""The README's fleet tables from fleet_storm.py reports.

    /usr/bin/python3 bench/perf/fleet_table.py bench/perf/results/fleet-*.json
"""

import json
import sys


def ms(v):
    return "-" if v is None else "%.0f" % (v * 1000)


def main(paths):
    rows = []
    for p in paths:
        with open(p) as f:
            rows.append(json.load(f))
    rows.sort(key=lambda r: (r.get("broker_side") or r.get("broker", ""), r.get("bikes", 0),
                             r.get("label", "")))
    print("| broker | bikes | build | cores | RSS per bike (MiB) | threads per bike | "
          "CPU per parked bike (% of a core) | command to all: answered | p50 ms | p99 ms | "
          "fault | all subscribed again after (s) | peak connects/s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        p = r.get("parked") or {}
        c = r.get("command_1") or {}
        s = r.get("broker_storm") or {}
        cpus = r.get("cpus") or []
        back = r.get("broker_recovery_s")
        print("| %s | %d | %s | %d | %.1f | %.0f | %.2f | %d/%d | %s | %s | %s | %s | %s |" % (
            r.get("broker_side") or r.get("broker"), r.get("bikes", 0), r.get("label", ""),
            len(cpus), (p.get("rss_kb") or {}).get("mean", 0) / 1024.0,
            (p.get("threads") or {}).get("mean", 0), (p.get("cpu_pct") or {}).get("mean", 0),
            c.get("answered", 0), c.get("targets", 0), ms(c.get("p50")), ms(c.get("p99")),
            (r.get("broker_fault") or "-").split(" (")[0],
            "-" if back is None else "%.1f" % back, s.get("peak_connects_per_s", "-")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
