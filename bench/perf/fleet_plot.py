#!/usr/bin/python3
"""Draws the reconnect storm of fleet runs (bench/perf/fleet_storm.py reports) as one SVG.

    /usr/bin/python3 bench/perf/fleet_plot.py OUT.svg REPORT.json [REPORT.json ...]

One panel per report: the connects per second the broker side accepted (bars) and the bikes
subscribed (line), from 5 s before the fault until the end of the recording; the title names
the broker, the fleet size, the label (before/after) and the time until every bike was back;
every panel has the same scale.
Made by hand from the run's numbers (no plotting package needed).
"""

import json
import sys
from xml.sax.saxutils import escape

PANEL_W, PANEL_H = 600, 200
L, R, T, B = 48, 70, 30, 30


def round_top(cmax):
    top = 1
    while top < cmax:  # a round scale: 1, 2, 5, 10, 20, 50 ...
        top = top * 5 // 2 if str(top)[0] == "2" else top * 2
    return top


def panel(report, key, x0, y0, xmax, top):
    """One report's storm; TOP (connects per second) is the same for every panel."""
    s = report.get(key) or {}
    per_s = s.get("connects_per_s") or []
    start = s.get("from", -5.0)
    n = report.get("bikes", 0)
    w, h = PANEL_W - L - R, PANEL_H - T - B
    x = lambda t: x0 + L + w * (t - start) / float(xmax - start)  # noqa: E731
    yc = lambda v: y0 + T + h - h * v / float(top)  # noqa: E731
    yo = lambda v: y0 + T + h - h * v / float(max(1, n))  # noqa: E731
    back = report.get("broker_recovery_s" if key == "broker_storm" else "net_recovery_s")
    title = "%s, %d bikes, %s: %s" % (
        report.get("broker_side") or report.get("broker"), n, report.get("label", ""),
        "all back after %.1f s, peak %d connects/s" % (back, s.get("peak_connects_per_s", 0))
        if back is not None else "NOT all back")
    out = ['<text x="%d" y="%d" class="t">%s</text>' % (x0 + L, y0 + 18, escape(title))]
    out.append('<rect x="%d" y="%d" width="%d" height="%d" class="frame"/>' % (x0 + L, y0 + T, w, h))
    bw = max(1.0, w / float(xmax - start) - 1)
    for i, v in enumerate(per_s):
        if v:
            out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" class="c"/>' % (
                x(start + i), yc(v), bw, y0 + T + h - yc(v)))
    pts = " ".join("%.1f,%.1f" % (x(t), yo(v)) for t, v in s.get("online") or []
                   if start <= t <= xmax)
    if pts:
        out.append('<polyline points="%s" class="o"/>' % pts)
    for t in range(int(start) // 10 * 10, int(xmax) + 1, 10):
        if start <= t <= xmax:
            out.append('<text x="%.1f" y="%d" class="a" text-anchor="middle">%d s</text>' % (
                x(t), y0 + T + h + 14, t))
    out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" class="f"/>' % (x(0), y0 + T, x(0),
                                                                         y0 + T + h))
    out.append('<text x="%d" y="%d" class="a c2" text-anchor="end">%d/s</text>' % (
        x0 + L - 4, y0 + T + 8, top))
    out.append('<text x="%d" y="%d" class="a c2" text-anchor="end">0</text>' % (x0 + L - 4,
                                                                             y0 + T + h))
    out.append('<text x="%d" y="%d" class="a o2">%d bikes</text>' % (x0 + L + w + 4, y0 + T + 8,
                                                                      n))
    return out


def main(argv):
    out_path, paths = argv[0], argv[1:]
    reports = [json.load(open(p)) for p in paths]
    key = "broker_storm"
    xmax = max(((r.get(key) or {}).get("from", -5) + len((r.get(key) or {}).get("connects_per_s")
                                                          or [])) for r in reports)
    height = PANEL_H * len(reports) + 24
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
             'font-family="DejaVu Sans, sans-serif">' % (PANEL_W, height, PANEL_W, height),
             '<style>.t{font-size:12px;fill:#1d2630}.a{font-size:10px;fill:#506070}'
             '.frame{fill:#fafbfc;stroke:#cfd6dc}.c{fill:#d68a1a}.o{fill:none;stroke:#1f6fb2;'
             'stroke-width:2}.f{stroke:#b03a2e;stroke-dasharray:4 3}.c2{fill:#d68a1a}'
             '.o2{fill:#1f6fb2}</style>',
             '<rect width="100%" height="100%" fill="#fff"/>']
    top = round_top(max([1] + [c for r in reports
                               for c in (r.get(key) or {}).get("connects_per_s") or []]))
    for i, r in enumerate(reports):
        parts += panel(r, key, 0, i * PANEL_H, xmax, top)
    parts.append('<text x="%d" y="%d" class="a">bars: connects per second accepted by the broker '
                 'side; line: bikes subscribed; dashed: the fault (0 s)</text>' % (
                     L, height - 8))
    parts.append("</svg>")
    with open(out_path, "w") as f:
        f.write("\n".join(parts) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
