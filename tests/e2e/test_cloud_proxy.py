"""The bike through the seeded MQTT fault proxy: a short set of seeds (the long
run is `python3 -m bench proxy-run --seeds 1-500`). Each seed's invariants:
every request executed at most once and answered, settings changed only by
requests, the session back in time, RSS and descriptors bounded. The seeds run
as two tests (each with a bike of its own), so they run side by side: each
seed mostly waits for the reconnect back-off."""

import os
import subprocess
import sys

from bench.sandbox import REPO, build_dir


def _proxy_run(tmp_path, seeds, count):
    env = dict(os.environ, PYTHONPATH=REPO, IOT_BUILD_DIR=build_dir())
    p = subprocess.run([sys.executable, "-m", "bench", "proxy-run", "--seeds", seeds,
                        "--fault-seconds", "5", "--root", str(tmp_path / "root")],
                       cwd=REPO, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=900)
    print(p.stdout)
    assert p.returncode == 0, p.stdout[-6000:]
    assert "%d seeds run, 0 failed" % count in p.stdout


def test_seeded_faults_keep_the_cloud_link_invariants(tmp_path):
    _proxy_run(tmp_path, "1-3", 3)


def test_seeded_faults_keep_the_cloud_link_invariants_more_seeds(tmp_path):
    _proxy_run(tmp_path, "4-6", 3)
