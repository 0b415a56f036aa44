"""The bike through the seeded MQTT fault proxy: a short set of seeds (the long
run is `python3 -m bench proxy-run --seeds 1-500`). Each seed's invariants:
every request executed at most once and answered, settings changed only by
requests, the session back in time, RSS and descriptors bounded."""

import os
import subprocess
import sys

from bench.sandbox import REPO, build_dir

SEEDS = "1-6"


def test_seeded_faults_keep_the_cloud_link_invariants(tmp_path):
    env = dict(os.environ, PYTHONPATH=REPO, IOT_BUILD_DIR=build_dir())
    p = subprocess.run([sys.executable, "-m", "bench", "proxy-run", "--seeds", SEEDS,
                        "--fault-seconds", "5", "--root", str(tmp_path / "root")],
                       cwd=REPO, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=400)
    print(p.stdout)
    assert p.returncode == 0, p.stdout[-6000:]
    assert "6 seeds run, 0 failed" in p.stdout
