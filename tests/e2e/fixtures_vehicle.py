"""Fixtures for the vehicle lines: the virtual bike on HSL1/HSL2 and a running service."""

import pytest

from bench.bike import BikeBench


class RunningBike:
    def __init__(self, sandbox, bench):
        self.sb = sandbox
        self.bench = bench
        self.lock = bench.lock
        self.mcu = bench.mcu
        self.bike = bench.bike

    def log_has(self, text, timeout=10.0):
        return self.sb.wait_for(lambda: text in self.sb.log_text(), timeout)


def _start(sandbox, **kw):
    bench = BikeBench(sandbox, **kw).start()
    sandbox.start()
    if not sandbox.wait_output(r"start-up done|SDK Version", timeout=30):
        bench.stop()
        pytest.fail("service did not start:\n" + sandbox.output()[-3000:])
    return RunningBike(sandbox, bench)


@pytest.fixture
def bike(sandbox):
    """A bike with one battery, parked, its display broadcasting the status every second."""
    rb = _start(sandbox)
    yield rb
    rb.bench.stop()


@pytest.fixture
def quiet_bike(sandbox):
    """A bike whose display sends no status broadcasts (tests send their own)."""
    rb = _start(sandbox, status_interval=0)
    yield rb
    rb.bench.stop()
