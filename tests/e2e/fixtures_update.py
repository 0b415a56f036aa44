"""Fixtures for the firmware updates: the bike with its bootloaders and the hand-over driver."""

import os
import re
import subprocess

import pytest

from bench.bike import BikeBench


class BootBench:
    """The virtual bike (lock controller with the bootloaders, MCU board) on a sandbox whose
    hand-overs run in tests/boot_driver, the service's own code on the sandbox's ptys."""

    def __init__(self, sandbox, bench):
        self.sb = sandbox
        self.bench = bench
        self.boot = bench.boot
        self.lock = bench.lock
        self.mcu = bench.mcu
        self.ota_mode_after = None  # the OTA mode when the last hand-over had returned

    def driver_path(self):
        return os.path.join(self.sb.build, "tests", "boot_driver")

    def run(self, *args, timeout=300):
        """Runs one hand-over; returns (result, seconds, console output)."""
        env = dict(os.environ, IOT_ROOT=self.sb.root)
        p = subprocess.run([self.driver_path(), *map(str, args)], cwd=self.sb.root, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           errors="replace", timeout=timeout)
        m = re.search(r"result=(-?\d+) seconds=([\d.]+) ota_mode=(\d)", p.stdout)
        if not m:
            pytest.fail("boot_driver %s ended without a result (%d):\n%s%s"
                        % (" ".join(map(str, args)), p.returncode, p.stdout[-3000:], p.stderr))
        self.ota_mode_after = int(m.group(3))
        return int(m.group(1)), float(m.group(2)), p.stdout

    def log_text(self):
        return self.sb.log_text()


@pytest.fixture
def boot_bench(sandbox):
    if not os.path.exists(os.path.join(sandbox.build, "tests", "boot_driver")):
        pytest.fail("tests/boot_driver not built in %s" % sandbox.build)
    bench = BikeBench(sandbox).start()
    yield BootBench(sandbox, bench)
    bench.stop()
