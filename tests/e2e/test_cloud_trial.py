"""A server switch that would strand the bike: the new broker is on trial, and
without a subscribed session in time (or with its login refused) the previous
broker comes back by itself, across the restart the switch causes; the cloud
hears of it as event 4. A good switch stays."""

import re
import time

import pytest

from bench.broker import Broker, DeadPort
from bench.cloud_client import switch_servers_body
from tests.e2e.fixtures_cloud import subscribed

TRIAL = {"BrokerTrialSeconds": "10", "BrokerTrialRefusals": "3"}


def _reboots(sandbox):
    return sum(1 for e in sandbox.events() if e.get("action") == "reboot")


@pytest.mark.parametrize("case", ["wrong password", "dead host", "refused login"])
def test_stranding_switch_comes_back_to_the_previous_broker(sandbox, cloud, start_online, case):
    # Where the refusals are to decide, the trial outlasts three of them: the
    # first connect after the restart at once, the next two each after a
    # random wait of at most 5 s and 10 s (plus the 2 s rebuild pause and a
    # pass), so within about 21 s; 60 s leaves room for a loaded machine.
    imei = start_online(**dict(TRIAL, BrokerTrialSeconds="10" if case == "dead host" else "60"))
    client = cloud.client
    before = sandbox.ini()
    other = None
    dead = DeadPort()  # held until the end: no broker beside this test can take it
    try:
        if case == "wrong password":
            body = switch_servers_body("127.0.0.1", cloud.broker.port, cloud.user, "wrong-pass")
        elif case == "dead host":
            body = switch_servers_body("127.0.0.1", dead.port, cloud.user, cloud.password)
        else:  # a broker that knows another user only
            other = Broker("someone", "else", workdir=sandbox.path("/run/broker-other")).start()
            body = switch_servers_body("127.0.0.1", other.port, cloud.user, cloud.password)
        since = len(cloud.broker.log())
        r = client.command(1004, body, timeout=10)
        assert r is not None and r.fields["body"] == "0100", sandbox.output()[-2000:]
        t0 = time.monotonic()
        assert sandbox.wait_for(lambda: _reboots(sandbox) == 1, timeout=20)
        # back on the previous broker by itself, with the previous login
        assert sandbox.wait_for(lambda: subscribed(cloud.broker, imei, since) and
                                sandbox.ini()["MqttUserPass"] == before["MqttUserPass"] and
                                sandbox.ini()["MqttPort"] == before["MqttPort"], timeout=120), \
            sandbox.output()[-3000:]
        took = time.monotonic() - t0
        ev = client.wait_for("event", lambda m: m.fields.get("event") == 4, timeout=30)
        assert ev is not None, sandbox.output()[-2000:]
        assert ev.raw.hex().upper() == "0100FFFFFFFF04%02X00%s" % (
            1 if case == "dead host" else 2, int(before["MqttPort"]).to_bytes(2, "little").hex().upper())
        print("%s: back online with the previous broker %.1f s after the restart" % (case, took))
        assert re.search(r"broker trial failed \(.*\): previous broker 127\.0\.0\.1:%s restored"
                         % before["MqttPort"], sandbox.log_text())
        assert _reboots(sandbox) == 1
    finally:
        dead.close()
        if other:
            other.close()


def test_good_switch_stays(sandbox, cloud, start_online):
    imei = start_online(**TRIAL)
    new = Broker("rider", "n3w-pass", workdir=sandbox.path("/run/broker2")).start()
    try:
        body = switch_servers_body("127.0.0.1", new.port, "rider", "n3w-pass")
        r = cloud.client.command(1004, body, timeout=10)
        assert r is not None and r.fields["body"] == "0100"
        assert sandbox.wait_for(lambda: subscribed(new, imei), timeout=90), sandbox.output()[-3000:]
        assert sandbox.wait_for(lambda: "broker trial passed" in sandbox.log_text(), timeout=10)
        # twice the trial time later it is still there
        end = time.monotonic() + 2 * int(TRIAL["BrokerTrialSeconds"])
        while time.monotonic() < end:
            assert sandbox.ini()["MqttPort"] == str(new.port)
            time.sleep(0.5)
        assert "broker trial failed" not in sandbox.log_text()
        assert sandbox.path("/iot/conf/broker.trial") and \
            sandbox.read("/iot/conf/broker.trial") is None
    finally:
        new.close()
