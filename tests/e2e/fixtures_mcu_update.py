"""Fixtures for the BLE board update: packages checked by an independent reader,
and a bike whose host asks the service for the update once it has started."""

import json
import os
import shutil
import subprocess

import pytest

from bench.bike import BikeBench
from bench.modem_sim import ModemSim
from bench.vehicle import dfu_package

READER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dfu_reader")
PACKAGE = "/iot/conf/ble_dfu.zip"


def read_independently(path):
    """The package as jszip reads it (node): entries and, per image, size, CRC-32, SHA-256."""
    node = shutil.which("node")
    if not node:
        pytest.skip("node is not installed: tools/setup.sh installs nodejs and the package reader")
    if not os.path.isdir(os.path.join(READER_DIR, "node_modules", "jszip")):
        pytest.skip("the package reader is not installed: run tools/setup.sh (npm ci in %s)" % READER_DIR)
    out = subprocess.run([node, os.path.join(READER_DIR, "read_package.js"), path],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


class UpdateBike:
    """A bike on the bench whose service is started with --mcu-update."""

    def __init__(self, sandbox):
        self.sb = sandbox
        self.modem = ModemSim(sandbox).start()  # a modem that answers: start-up takes seconds
        self.bench = BikeBench(sandbox).start()
        self.mcu = self.bench.mcu
        self.boot = self.mcu.boot
        self.target = self.boot.target

    def package(self, images, **kw):
        """Builds the package in the device root; returns its host path."""
        return dfu_package.build(self.sb.path(PACKAGE), images, **kw)

    def run_update(self, port="ttyHSL2", timeout=240):
        """Starts the service with the update and waits for its result."""
        self.sb.start(extra_args=["--mcu-update", port, PACKAGE])
        m = self.sb.wait_output(r"uart_mcu_update returned (-?\d+)", timeout=timeout)
        assert m, "no update result:\n" + self.sb.output()[-4000:]
        return int(m.group(1))

    def mcu_link_answers_poll(self, voltage, timeout=40):
        """True when the service takes in the board's answer to its next battery poll."""
        self.mcu.voltage = voltage
        return self.sb.wait_for(
            lambda: "## battery_pack_voltage: %d " % voltage in self.sb.log_text(), timeout, 0.5)

    def stop(self):
        self.bench.stop()
        self.modem.stop()


@pytest.fixture
def update_bike(sandbox):
    ub = UpdateBike(sandbox)
    yield ub
    ub.stop()
