"""Fixtures of the GNSS and motion tests: the modem simulator's receiver and
the scripted motion sensors on the sandbox."""

import pytest


@pytest.fixture
def gnss(imei_modem):
    """The modem simulator's GNSS receiver (no fix until told otherwise)."""
    if imei_modem.gnss is None:
        pytest.skip("the modem simulator has no GNSS receiver (bench.gnss)")
    return imei_modem.gnss


@pytest.fixture
def sensors(sandbox):
    """The motion sensors in the sandbox's sysfs, parked; not the service."""
    mod = pytest.importorskip("bench.sensors")
    s = mod.SensorBench(sandbox).start()
    yield s
    s.stop()
