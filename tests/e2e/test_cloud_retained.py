"""Retained requests: the broker offers them again at every subscription. Each
runs once (across reconnects, and across the restart a server switch causes)
and the cloud gets its answer every time."""

import pytest

from bench.cloud_client import command_request, switch_servers_body
from bench.mqtt_proxy import MqttFaultProxy
from tests.e2e.fixtures_cloud import subscribed

PREFIX = "pt/ebike/devices/"


@pytest.fixture
def behind_proxy(sandbox, cloud, imei_modem):
    """The service online through a relaying proxy (no faults), whose
    connections the test can cut; returns (proxy, imei)."""
    proxy = MqttFaultProxy(cloud.broker.port, seed=0)
    sandbox.set_ini(MqttPort=proxy.port)
    sandbox.start()
    imei = imei_modem.state.imei
    assert sandbox.wait_for(lambda: subscribed(cloud.broker, imei), timeout=60), \
        sandbox.output()[-3000:]
    cloud.client.imei = imei
    yield proxy, imei
    proxy.close()


def retain(client, imei, req_id, record):
    topic = "%s%s/cmd/request/%s" % (PREFIX, imei, req_id)
    client.client.publish(topic, bytes(record).hex().upper(), qos=1, retain=True) \
        .wait_for_publish()


def answers(client, req_id):
    return [m for m in client.uplinks("cmd_response") if m.req_id == req_id]


def reconnect(sandbox, cloud, proxy, imei):
    """Cuts the service's connection and waits for its subscriptions to return."""
    since = len(cloud.broker.log())
    proxy.drop_all()
    assert sandbox.wait_for(lambda: subscribed(cloud.broker, imei, since), timeout=60), \
        cloud.broker.log()[since:]


def test_retained_command_runs_once_over_reconnects(sandbox, cloud, behind_proxy):
    proxy, imei = behind_proxy
    client = cloud.client
    retain(client, imei, "ret1002", command_request(1002, b"\x2c\x01"))
    for n in range(1, 5):
        assert sandbox.wait_for(lambda: len(answers(client, "ret1002")) >= n, timeout=30), n
        assert all(m.fields["body"] == "0100" for m in answers(client, "ret1002"))
        if n < 4:
            reconnect(sandbox, cloud, proxy, imei)
    assert sandbox.ini()["ReportingInterval"] == "300"
    assert sandbox.output().count("## COMMON_REPORT_INTERVAL") == 1, \
        "the retained request ran at every subscription"


def test_retained_switch_restarts_once(sandbox, cloud, behind_proxy):
    proxy, imei = behind_proxy
    client = cloud.client
    body = switch_servers_body("127.0.0.1", proxy.port, cloud.user, cloud.password)
    retain(client, imei, "ret1004", command_request(1004, body))
    assert sandbox.wait_for(lambda: answers(client, "ret1004"), timeout=30)
    assert answers(client, "ret1004")[0].fields["body"] == "0100"

    def reboots():
        return sum(1 for e in sandbox.events() if e.get("action") == "reboot")

    assert sandbox.wait_for(lambda: reboots() == 1, timeout=20), sandbox.events()
    # the new process gets the retained switch at its subscription: answered again
    assert sandbox.wait_for(lambda: len(answers(client, "ret1004")) >= 2, timeout=90), \
        sandbox.output()[-3000:]
    assert all(m.fields["body"] == "0100" for m in answers(client, "ret1004"))
    reconnect(sandbox, cloud, proxy, imei)
    assert sandbox.wait_for(lambda: len(answers(client, "ret1004")) >= 3, timeout=30)
    assert reboots() == 1, "the retained switch restarted the module again"
    assert sandbox.output().count("ready to restart") == 1
