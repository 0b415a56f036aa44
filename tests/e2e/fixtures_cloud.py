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
def online(sandbox, cloud, imei_modem):
    """A started service whose session is up: returns (cloud peers, modem, IMEI)."""
    sandbox.start()
    imei = imei_modem.state.imei
    ok = sandbox.wait_for(lambda: any(u.kind == "request" for u in cloud.client.messages) or
                          "Failed to start subscribe" in sandbox.output() or
                          _subscribed(cloud, imei), timeout=60)
    if not _subscribed(cloud, imei):
        pytest.fail("the session did not come up within 60 s:\n" + sandbox.output()[-3000:] +
                    "\n--- broker ---\n" + cloud.broker.log()[-2000:])
    return cloud, imei_modem, imei


def _subscribed(cloud, imei):
    log = cloud.broker.log()
    return all(("pt/ebike/devices/%s/%s/request/+" % (imei, k)) in log
               for k in ("extra_data", "cmd", "ota", "battery"))
