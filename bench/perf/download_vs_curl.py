#!/usr/bin/python3
"""Throughput of the service's http_get against curl, from the same nginx on loopback.

Serves an 8 MiB file with the bench's nginx, then alternates, ROUNDS times, one
curl download (`-w %{time_total}`) and one http_get download (timed inside the
process, MD5 computed on the way, file fsynced and renamed into place) into
the same directory, and reports the median throughput of each and their ratio.
http_get must reach at least 0.8 x curl.

  IOT_BUILD_DIR=build /usr/bin/python3 bench/perf/download_vs_curl.py [--rounds 21] [--mib 8] [--dir DIR]
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from bench.firmware import Nginx  # noqa: E402
from bench.sandbox import build_dir  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--mib", type=int, default=8)
    ap.add_argument("--dir", help="directory the downloads are saved in (default: a new one in /tmp)")
    args = ap.parse_args()
    fetch = os.path.join(build_dir(), "bench", "perf", "http_get_fetch")
    if not os.path.exists(fetch):
        raise SystemExit("build http_get_fetch first (cmake --build BUILD --target http_get_fetch)")
    work = tempfile.mkdtemp(prefix="iot-dl-")
    root = args.dir or os.path.join(work, "root")
    os.makedirs(os.path.join(root, "iot", "conf"), exist_ok=True)
    www = os.path.join(work, "www")
    os.makedirs(www)
    data = os.urandom(args.mib * 1024 * 1024)
    with open(os.path.join(www, "fw.bin"), "wb") as f:
        f.write(data)
    want_md5 = hashlib.md5(data).hexdigest()
    nginx = Nginx(www, os.path.join(work, "nginx")).start()
    env = dict(os.environ, IOT_ROOT=root)
    curl_s, ours_s = [], []
    try:
        url = nginx.url("fw.bin")
        for _ in range(args.rounds):
            out = os.path.join(root, "iot", "conf", "curl.bin")
            r = subprocess.run(["curl", "-s", "-o", out, "-w", "%{time_total}", url],
                               capture_output=True, text=True, check=True)
            curl_s.append(float(r.stdout.strip()))
            r = subprocess.run([fetch, "127.0.0.1", str(nginx.port), "/fw.bin", "/iot/conf/fw.bin",
                                "1"], capture_output=True, text=True, env=env, cwd=root)
            if r.returncode != 0:
                raise SystemExit("http_get failed:\n" + r.stdout + r.stderr[-2000:])
            found = dict(line.split(" ", 1) for line in r.stdout.splitlines()
                         if line.startswith(("seconds ", "md5 ")))
            if found.get("md5") != want_md5:
                raise SystemExit("MD5 %s, expected %s" % (found.get("md5"), want_md5))
            ours_s.append(float(found["seconds"]))
    finally:
        nginx.close()
    mib = len(data) / (1024 * 1024)
    curl_rate = mib / statistics.median(curl_s)
    ours_rate = mib / statistics.median(ours_s)
    print("download of %d MiB from nginx on loopback, %d rounds, saved under %s" %
          (args.mib, args.rounds, root))
    print("curl     : median %.1f ms  %.0f MiB/s (best %.1f ms)" %
          (1000 * statistics.median(curl_s), curl_rate, 1000 * min(curl_s)))
    print("http_get : median %.1f ms  %.0f MiB/s (best %.1f ms; MD5 on the way, fsync + rename)" %
          (1000 * statistics.median(ours_s), ours_rate, 1000 * min(ours_s)))
    ratio = ours_rate / curl_rate
    print("ratio http_get / curl = %.2f (%s 0.8)" % (ratio, "meets" if ratio >= 0.8 else "BELOW"))
    return 0 if ratio >= 0.8 else 1


if __name__ == "__main__":
    sys.exit(main())
