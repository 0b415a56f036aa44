"""Fixtures of the modem tests: the modem simulator on the test's sandbox."""

import pytest

from bench.modem_sim import ModemSim


@pytest.fixture
def make_modem(sandbox):
    """Factory: make_modem(**state) starts a simulator with that starting state."""
    sims = []

    def make(**state):
        sim = ModemSim(sandbox, **state).start()
        sims.append(sim)
        return sim

    yield make
    for sim in sims:
        sim.stop()


@pytest.fixture
def modem(make_modem):
    """A registered modem with a SIM of the operator 46011 and good NV settings."""
    return make_modem()
