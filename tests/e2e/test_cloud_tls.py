"""The cloud session over TLS (MqttTls=1) against the bench broker's TLS listener:
commands answered with the test CA, a broker the device cannot verify refused with
its reason, and the login never crossing the wire in plain text."""

import os
import re
import socket
import threading

import pytest

from bench import broker_tls
from bench.cloud import CloudPeers
from tests.e2e.fixtures_cloud import subscribed


@pytest.fixture
def cloud(sandbox):
    """The bench cloud with the broker's TLS listener; the device is given it and the test CA."""
    peers = CloudPeers(sandbox, printer=None, ntp=True, tls=True)
    yield peers
    peers.stop()


def _client_port(broker, imei):
    """The broker port on which the client IMEI connected (from the broker's log)."""
    log = broker.log()
    m = re.search(r"New client connected from 127\.0\.0\.1:(\d+) as %s " % imei, log)
    if not m:
        return None
    c = re.search(r"New connection from 127\.0\.0\.1:%s on port (\d+)\." % m.group(1), log)
    return int(c.group(1)) if c else None


def _descendants(pid):
    """PID and the processes below it (iot-host runs the library in a child)."""
    out = [pid]
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            for child in f.read().split():
                out += _descendants(int(child))
    return out


def _mqtt_libraries(pid):
    """The MQTT library files mapped into process PID."""
    with open("/proc/%d/maps" % pid) as f:
        return {line.split()[-1].rsplit("/", 1)[-1] for line in f if "libpaho-mqtt" in line}


def _assert_one_mqtt_library(sandbox):
    """One MQTT library in the service's process, the TLS variant (the plain path too)."""
    found = {p: _mqtt_libraries(p) for p in _descendants(sandbox.proc.pid)}
    loaded = [names for names in found.values() if names]
    assert len(loaded) == 1, found  # the process that runs the library
    assert len(loaded[0]) == 1 and next(iter(loaded[0])).startswith("libpaho-mqtt3as.so"), found


REFUSED = "mqtt: TLS connection to ssl://127.0.0.1:%d refused: "


def test_commands_are_answered_over_tls(sandbox, cloud, start_online):
    imei = start_online()
    assert _client_port(cloud.broker, imei) == cloud.broker.tls_port, cloud.broker.log()[-3000:]
    client = cloud.client
    r = client.command(1001, b"\x01\x02\xa5", timeout=20)
    assert r is not None, sandbox.output()[-3000:]
    assert r.error is None, r
    assert r.fields["cmd"] == 1001 and r.fields["body"] == "0102A5"
    r = client.command(1003, b"\x07\x00", timeout=20)
    assert r is not None and r.fields["body"] == "0100", r
    assert sandbox.ini()["TidyDataInterval"] == "7"
    assert REFUSED % cloud.broker.tls_port not in sandbox.log_text()
    _assert_one_mqtt_library(sandbox)


def test_wrong_ca_never_comes_up_and_says_why(sandbox, cloud, imei_modem):
    broker_tls.install(sandbox, cloud.tls, cloud.broker.tls_port, wrong=True)
    sandbox.start()
    line = REFUSED % cloud.broker.tls_port + "certificate verify failed"
    # two refusals: the health check tries again, and again over TLS
    assert sandbox.wait_for(lambda: sandbox.log_text().count(line) >= 2, timeout=90), \
        sandbox.log_text()[-3000:]
    imei = imei_modem.state.imei
    assert not subscribed(cloud.broker, imei)
    assert ("as %s " % imei) not in cloud.broker.log()
    assert "tcp://" not in sandbox.output()


class Relay:
    """A TCP relay on a free loopback port to UPSTREAM_PORT that keeps every byte it
    passes (both directions), as a capture of the loopback traffic would."""

    def __init__(self, upstream_port):
        self.upstream = upstream_port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.seen = bytearray()
        self.connections = 0
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                down, _ = self.sock.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(("127.0.0.1", self.upstream), timeout=5)
            except OSError:
                down.close()
                continue
            up.settimeout(None)
            with self.lock:
                self.connections += 1
            for a, b in ((down, up), (up, down)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    self.seen += data
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def bytes(self):
        with self.lock:
            return bytes(self.seen)

    def close(self):
        self.closed = True
        self.sock.close()


# (name, MqttTls, CA installed, session comes up, password seen on the wire)
WIRE_CASES = [
    ("tls", 1, "ca", True, False),
    ("tls-wrong-ca", 1, "wrong-ca", False, False),
    ("plain", 0, None, True, True),   # shows that the capture sees a plain password
]


@pytest.mark.parametrize("name,tls,ca,up,password_seen", WIRE_CASES, ids=[c[0] for c in WIRE_CASES])
def test_password_crosses_the_wire_only_without_tls(sandbox, cloud, imei_modem, name, tls, ca, up,
                                                     password_seen):
    relay = Relay(cloud.broker.tls_port if tls else cloud.broker.port)
    try:
        if tls:
            broker_tls.install(sandbox, cloud.tls, relay.port, wrong=ca == "wrong-ca")
        else:
            sandbox.set_ini(MqttTls=0, MqttPort=relay.port)
        sandbox.start()
        imei = imei_modem.state.imei
        if up:
            assert sandbox.wait_for(lambda: subscribed(cloud.broker, imei), timeout=90), \
                sandbox.output()[-3000:]
            # an answered command crossed the relay too
            cloud.client.imei = imei
            assert cloud.client.command(1001, b"\x5a", timeout=20) is not None
            _assert_one_mqtt_library(sandbox)
        else:
            line = REFUSED % relay.port + "certificate verify failed"
            assert sandbox.wait_for(lambda: line in sandbox.log_text(), timeout=90), \
                sandbox.log_text()[-3000:]
        wire = relay.bytes()
        assert relay.connections >= 1 and len(wire) > 100, (relay.connections, len(wire))
        password = sandbox.ini_values["MqttUserPass"].encode()
        assert (password in wire) == password_seen, name
        assert (b"MQTT" in wire) == password_seen  # the CONNECT packet's protocol name
    finally:
        relay.close()
