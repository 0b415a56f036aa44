"""Cloud commands and requests against the running service: settings commands,
echo, identity and battery requests, firmware-update requests, server switch."""

import re
import time

import pytest

from bench.broker import Broker
from bench.cloud_client import CloudClient, switch_servers_body


@pytest.fixture
def device(sandbox, cloud, start_online):
    imei = start_online()
    return sandbox, cloud.client, imei


def _no_response(client, req_id, kind="cmd_response", wait=3.0, since=0):
    return client.wait_for(kind, lambda m: m.req_id == req_id, wait, since) is None


def test_settings_commands_are_answered_and_stored(device):
    sb, client, imei = device
    cases = [
        (1002, b"\x2c\x01", "ReportingInterval", "300", "0100"),
        (1003, b"\x07\x00", "TidyDataInterval", "7", "0100"),
        (1005, b"\x14\x00", "LowPowerThreshold", "20", "0100"),
        (1006, b"\x3c", "BatteryReportInterval", "60", "01"),           # one byte: one byte back
        (1002, b"\x58\x02\x99\x99", "ReportingInterval", "600", "01000000"),  # zero fill
    ]
    for cmd, body, key, value, answer in cases:
        r = client.command(cmd, body, timeout=10)
        assert r is not None, (cmd, sb.output()[-2000:])
        assert r.error is None, r
        assert r.topic == "pt/ebike/devices/%s/cmd/response/%s" % (imei, r.req_id)
        f = r.fields
        assert (f["version"], f["id"], f["target"], f["cmd"]) == (0x0F000301, "0A0B0C0D", 6, cmd)
        assert f["length"] == len(body) and f["body"] == answer
        assert sb.ini()[key] == value


def test_echo_unknown_and_refused_commands(device):
    sb, client, _ = device
    r = client.command(1001, b"\x01\x02\x03\xff", timeout=10)
    assert r is not None and r.fields["body"] == "010203FF"
    since = client.mark()
    silent = [
        client.send_command(4, b"\x01\x00"),                       # speaker: no handler
        client.send_command(7, b"\x01\x00"),                       # unknown command
        client.send_command(1002, b""),                            # no body
        client.send_command(1002, b"\x2c\x01", announced=40),      # announces more than it carries
        client.send_command(1002, b"\x2c\x01", req_id="x" * 32),   # identifier too long
    ]
    r = client.command(1001, b"\x55", timeout=10)  # handled after all of the above
    assert r is not None
    for req_id in silent:
        assert _no_response(client, req_id, wait=0.1, since=since), req_id
    assert sb.ini()["ReportingInterval"] == "3600"
    assert "refused" in sb.log_text()


def test_extra_data_request(device, imei_modem):
    sb, client, imei = device
    since = client.mark()
    req_id = client.send_extra_request(req_bytes=b"\x01\x02\x03\x04")
    r = client.wait_for("extra_response", lambda m: m.req_id == req_id, 60, since)
    assert r is not None, sb.output()[-2000:]
    assert r.error is None, r
    f = r.fields
    assert f["id"] == "01020304" and f["length"] == 194
    assert f["tag"] == "QBex20"
    assert f["iccid"] == imei_modem.state.iccid[:20].ljust(20, "0")
    assert f["order_number"] == sb.ini_values["OrderNumber"]
    assert f["backup_model"] == sb.ini_values["BackupBatteryModel"]
    # no bike is switched on: controller and display fields stay unknown
    assert set(f["mc_software"] + f["mc_serial"] + f["display_model"]) == {"F"}


def test_battery_request_without_batteries_has_no_answer(device):
    sb, client, _ = device
    since = client.mark()
    req_id = client.send_battery_request()
    assert sb.wait_output(r"battery number->\d+", 10)
    assert _no_response(client, req_id, "battery_response", 3, since)


def test_firmware_update_from_an_unreachable_server_answers_0(device):
    sb, client, imei = device
    since = client.mark()
    req_id = client.send_ota(6, "http://127.0.0.1:8080/libIotSvrEx.so")
    r = client.wait_for("ota_response", lambda m: m.req_id == req_id, 10, since)
    assert r is not None
    assert (r.fields["target"], r.fields["result"]) == (6, 0)
    assert r.topic == "pt/ebike/devices/%s/ota/response/%s" % (imei, req_id)
    ble = client.send_ota(7, "http://127.0.0.1:8080/ble.zip")
    assert sb.wait_output(r"## OTA_BLE", 10)
    assert _no_response(client, ble, "ota_response", 2, since)


def test_switch_servers_stores_answers_and_restarts(sandbox, cloud, start_online):
    imei = start_online()
    client = cloud.client
    new = Broker("rider", "n3w-pass", workdir=sandbox.path("/run/broker2")).start()
    try:
        body = switch_servers_body("127.0.0.1", new.port, "rider", "n3w-pass")
        r = client.command(1004, body, timeout=10)
        assert r is not None, sandbox.output()[-2000:]
        assert r.fields["body"] == "0100" and r.fields["length"] == 2
        ini = sandbox.wait_for(lambda: sandbox.ini()["MqttPort"] == str(new.port) and sandbox.ini(),
                               timeout=5)
        assert ini["MqttUserName"] == "rider" and ini["MqttUserPass"] == "n3w-pass"
        assert sandbox.wait_output(r"ready to restart", 5)
        assert sandbox.wait_for(lambda: any(e.get("action") == "reboot" or "reboot" in str(e)
                                            for e in sandbox.events()), timeout=10)
        # the host starts the service again; it logs in at the new broker
        assert sandbox.wait_for(lambda: re.search(r"as %s \(.*u'rider'\)" % imei, new.log()),
                                timeout=90), new.log()
        out = sandbox.output() + sandbox.log_text()
        secret = b"n3w-pass"
        for shown in (secret, secret[::-1], secret[::-1].hex(" ").encode(),
                      secret[::-1].hex(" ").upper().encode(), secret[::-1].hex().upper().encode()):
            assert shown.decode() not in out, shown
    finally:
        new.close()


def test_refused_switch_keeps_the_settings(device):
    sb, client, _ = device
    before = sb.ini()
    refused = [
        switch_servers_body("127.0.0.1", 1884, "u", "p" * 40),   # password too long
        switch_servers_body("127.0.0.1", "1884abc", "u", "pw"),  # port with letters after it
        switch_servers_body("127.0.0.1", 1884, "rider", "pa;ss#1"),  # would read back as "pa"
        b"tsoh-on",                                              # no colon
    ]
    for body in refused:
        r = client.command(1004, body, timeout=10)
        assert r is not None, body
        assert r.fields["length"] == 2 and r.fields["body"] == "0000", (body, r)
    after = sb.ini()
    for k in ("MqttHost", "MqttPort", "MqttUserName", "MqttUserPass"):
        assert after[k] == before[k]
    time.sleep(1)
    assert not any("reboot" in str(e) for e in sb.events())
