"""Fixtures of the cloud tests: broker, time server and cloud client on the sandbox."""

import importlib

import pytest

from bench.cloud import CloudPeers


def _bench_module(name):
    try:
        return importlib.import_module(name)
    except ImportError as e:
        if e.name != name:
            raise
        return None


@pytest.fixture
def cloud(sandbox):
    """Broker (with the iot.ini user), time server and a watching cloud client;
    the device's settings point at them. The service is not started."""
    peers = CloudPeers(sandbox, printer=None, ntp=True)
    yield peers
    peers.stop()


@pytest.fixture
def imei_modem(request):
    """The modem simulator: the IMEI that names the device and the data link."""
    if _bench_module("bench.modem_sim") is None:
        pytest.skip("the bench has no modem simulator (bench.modem_sim): no IMEI, no data link")
    return request.getfixturevalue("modem")


@pytest.fixture
def bike_bench(sandbox):
    """The virtual bike on HSL1/HSL2 (one battery unless the test says otherwise
    through bike_bench.configure before the service starts); not yet started."""
    bike = _bench_module("bench.bike")
    if bike is None:
        pytest.skip("the bench has no virtual bike (bench.bike)")
    benches = []

    def make(**kw):
        b = bike.BikeBench(sandbox, **kw).start()
        benches.append(b)
        return b

    yield make
    for b in benches:
        b.stop()


@pytest.fixture
def start_online(sandbox, cloud, imei_modem):
    """start_online(**settings): starts the service with those settings and waits
    until its session is subscribed; returns the IMEI."""

    def start(**settings):
        if settings:
            sandbox.set_ini(**settings)
        sandbox.start()
        imei = imei_modem.state.imei
        if not sandbox.wait_for(lambda: subscribed(cloud.broker, imei), timeout=60):
            pytest.fail("the session did not come up within 60 s:\n" + sandbox.output()[-3000:] +
                        "\n--- broker ---\n" + cloud.broker.log()[-2000:])
        cloud.client.imei = imei
        return imei

    return start


def subscribed(broker, imei, since=0):
    """True when the broker's log (from offset SINCE) shows the four request subscriptions."""
    log = broker.log()[since:]
    return all(("%s 1 pt/ebike/devices/%s/%s/request/+" % (imei, imei, k)) in log
               for k in ("extra_data", "cmd", "ota", "battery"))
