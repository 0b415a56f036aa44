"""The cloud session against a real broker: login, subscriptions, tidy reports,
network time and a broker restart."""

import json
import os
import re
import stat
import time

import pytest

from bench.ntp import NtpServer, query
from tests.e2e.fixtures_cloud import subscribed


def test_login_with_imei_and_configured_user(sandbox, cloud, start_online):
    imei = start_online()
    log = cloud.broker.log()
    m = re.search(r"New client connected from 127\.0\.0\.1:\d+ as (\d+) \(p\d, c1, k(\d+), u'([^']*)'\)", log)
    assert m, log
    assert m.group(1) == imei
    assert m.group(2) == sandbox.ini_values["MqttPing"]
    assert m.group(3) == sandbox.ini_values["MqttUserName"]
    # the broker refuses anonymous clients, so the password was right; it is never shown
    password = sandbox.ini_values["MqttUserPass"]
    assert password not in sandbox.output()
    assert password not in sandbox.log_text()


def test_tidy_records_follow_the_interval(sandbox, cloud, start_online, imei_modem):
    t0 = time.monotonic()
    imei = start_online(TidyDataInterval=5)
    first = cloud.client.wait_for("tidy", timeout=max(1.0, 60 - (time.monotonic() - t0)))
    assert first is not None, sandbox.output()[-3000:]
    assert first.time - t0 < 60
    assert first.imei == imei
    assert first.error is None, first
    assert first.topic == "pt/ebike/devices/%s/tidy/data/" % imei
    f = first.fields
    assert f["header0"] == 1 and f["id"] == "FFFFFFFF"
    # no GNSS fix in the bench: the position is the serving cell of the modem
    assert f["from_cell"]
    st = imei_modem.state
    assert f["mcc"] == int(st.mcc) and f["mnc"] == int(st.mnc)
    assert f["interval"] == 5
    since = cloud.client.messages.index(first) + 1
    times = [first.time]
    for _ in range(3):
        m = cloud.client.wait_for("tidy", timeout=20, since=since)
        assert m is not None
        times.append(m.time)
        since = cloud.client.messages.index(m) + 1
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(4.0 < g < 9.0 for g in gaps), gaps


def _clock_events(sandbox):
    return [e for e in sandbox.events() if e.get("action") == "set_clock"]


def test_network_time_sets_the_clock(sandbox, cloud, imei_modem):
    if cloud.ntp is None:
        pytest.skip("no time server (chronyd did not start)")
    sandbox.start()
    ev = sandbox.wait_for(lambda: _clock_events(sandbox), timeout=30)
    assert ev, sandbox.output()[-2000:]
    # chrony serves this machine's time; the service set it (recorded, not applied)
    assert abs(ev[0]["epoch"] - time.time()) < 10
    # the clock is recorded before the success line is logged: wait for the line
    ok = "host:%s get time ok" % cloud.ntp.address
    assert sandbox.wait_for(lambda: ok in sandbox.log_text(), timeout=10), sandbox.log_text()[-2000:]
    time.sleep(3)
    assert len(_clock_events(sandbox)) == 1


def test_time_server_coexists_with_another_bench(sandbox, cloud, imei_modem):
    """Another bench's time server runs at the same time (and the machine's own
    time daemon may hold port 123); the service's clock comes from its own
    bench's server."""
    if cloud.ntp is None:
        pytest.skip("no time server (chronyd did not start)")
    other = NtpServer().start()
    try:
        assert other.port != cloud.ntp.port
        sandbox.start()
        ev = sandbox.wait_for(lambda: _clock_events(sandbox), timeout=30)
        assert ev, sandbox.output()[-2000:]
        assert abs(ev[0]["epoch"] - time.time()) < 10
        ok = "host:%s get time ok" % cloud.ntp.address
        assert sandbox.wait_for(lambda: ok in sandbox.log_text(), timeout=10)
        assert query(port=other.port) is not None, "the other bench's server stopped serving"
        assert query(port=cloud.ntp.port) is not None
    finally:
        other.close()


def test_cloud_file_is_private(sandbox, cloud):
    """run/cloud.json holds the broker password: only its owner may read it."""
    st = os.stat(sandbox.path("/run/cloud.json"))
    assert stat.S_IMODE(st.st_mode) == 0o600
    with open(sandbox.path("/run/cloud.json")) as f:
        assert json.load(f)["password"] == sandbox.ini_values["MqttUserPass"]


def test_broker_restart_is_survived(sandbox, cloud, start_online):
    imei = start_online(TidyDataInterval=2)
    assert cloud.client.wait_for("tidy", timeout=30)
    cloud.broker.kill()
    time.sleep(5)
    mark = len(cloud.broker.log())
    # cleared before the start: the bench client may be back before start() returns
    cloud.client._subscribed.clear()
    cloud.broker.start()
    restarted = time.monotonic()
    assert cloud.client._subscribed.wait(15), "the bench client did not come back"
    since = cloud.client.mark()
    # The service's own reconnects wait a random 1..5 s, then 1..10 s, 1..20 s
    # (each plus the 2 s rebuild pause and up to a pass): during the 5 s
    # outage it makes at most two attempts, so the one after the restart waits
    # at most 20 + 2 + 1 s; then a tidy record within its 2-pass interval.
    assert sandbox.wait_for(lambda: subscribed(cloud.broker, imei, mark), timeout=30), \
        sandbox.output()[-3000:]
    print("subscribed again %.1f s after the broker restarted" % (time.monotonic() - restarted))
    m = cloud.client.wait_for("tidy", timeout=30, since=since)
    assert m is not None, sandbox.output()[-3000:]
    assert m.time - restarted < 30
    # the subscriptions work again: a command is answered
    r = cloud.client.command(1001, b"\x42", timeout=10)
    assert r is not None and r.fields["body"] == "42"
