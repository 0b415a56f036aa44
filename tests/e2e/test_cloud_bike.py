"""Cloud commands and reports with the virtual bike on the bus: motor lock and
light, tidy and battery records from the bike's values, identity queries."""

import time

import pytest

pytest.importorskip("bench.bike", reason="the bench has no virtual bike (bench.bike)")
from bench.cloud_client import command_request  # noqa: E402
from bench.vehicle import codec  # noqa: E402


def _online_bike(bike_bench, start_online, batteries=1, **settings):
    bench = bike_bench(batteries=batteries)
    imei = start_online(**settings)
    return bench, imei


def test_motor_lock_answered_after_the_bus_confirmed(sandbox, cloud, bike_bench, start_online):
    bench, imei = _online_bike(bike_bench, start_online)
    client = cloud.client
    t0 = time.monotonic()
    sent = time.monotonic()
    r = client.command(2, b"\x01\x00", timeout=3)
    assert r is not None, sandbox.output()[-3000:]
    assert r.time - sent < 3
    assert r.topic == "pt/ebike/devices/%s/cmd/response/%s" % (imei, r.req_id)
    assert r.fields["body"] == "0100"
    f = bench.lock.wait_frame(0x011A, timeout=1, since=t0 - 0.5, target=codec.MOTOR)
    assert f is not None
    assert bytes(f.data) == b"\x01\x00"
    assert bench.bike.motor_locked
    r = client.command(2, b"\x00\x00", timeout=5)
    assert r is not None and r.fields["body"] == "0100"
    assert not bench.bike.motor_locked


def test_burst_of_lock_commands_is_answered_whole_and_in_order(sandbox, cloud, bike_bench,
                                                              start_online):
    """More commands than the downlink queue holds, published back to back: every
    one reaches the motor controller and is answered, in the order sent."""
    bench, imei = _online_bike(bike_bench, start_online)
    client = cloud.client
    since = client.mark()
    t0 = time.monotonic()
    ids = ["burst%d" % i for i in range(40)]
    topic = "pt/ebike/devices/%s/cmd/request/" % imei
    for i, req_id in enumerate(ids):
        body = bytes([i & 1, 0])  # lock, unlock, lock, ...
        client.client.publish(topic + req_id, command_request(2, body).hex().upper(), qos=1)
    wanted = set(ids)
    got = sandbox.wait_for(
        lambda: (lambda r: r if len(r) >= len(ids) else None)(
            [m for m in client.uplinks("cmd_response", since) if m.req_id in wanted]),
        timeout=60)
    assert got, sandbox.output()[-3000:]
    assert [m.req_id for m in got] == ids
    assert all(m.fields["body"] == "0100" for m in got)
    locks = [f for f in bench.lock.frames(since=t0 - 0.5)
             if f.msg_id == 0x011A and f.target == codec.MOTOR and f.data]
    assert [f.data[0] for f in locks] == [i & 1 for i in range(40)]


def test_light_command(sandbox, cloud, bike_bench, start_online):
    bench, _ = _online_bike(bike_bench, start_online)
    t0 = time.monotonic()
    r = cloud.client.command(3, b"\x01\x00", timeout=5)
    assert r is not None and r.fields["body"] == "0100"
    f = bench.lock.wait_frame(0x0119, timeout=1, since=t0 - 0.5, target=codec.DISPLAY)
    assert f is not None and bytes(f.data) == b"\x01\x00"
    assert bench.bike.light_on


def test_tidy_record_carries_the_bike_values(sandbox, cloud, bike_bench, start_online):
    bench, _ = _online_bike(bike_bench, start_online, TidyDataInterval=3)
    bike = bench.bike

    def matches(m):
        f = m.fields
        return f.get("odo") == bike.odo and f.get("odorange") == bike.odo_range // 10000

    m = cloud.client.wait_for("tidy", matches, timeout=60)
    assert m is not None, [u.fields for u in cloud.client.uplinks("tidy")]
    assert m.fields["bits"] & 0x01  # the bike is switched on
    assert m.fields["backup_voltage"] == 3950


def test_battery_records_per_answering_battery(sandbox, cloud, bike_bench, start_online):
    bench, _ = _online_bike(bike_bench, start_online, batteries=2, BatteryReportInterval=3)
    seen = {}
    deadline = time.monotonic() + 60
    since = 0
    while len(seen) < 2 and time.monotonic() < deadline:
        m = cloud.client.wait_for("battery", lambda m: m.fields.get("voltage") != 0xFFFF,
                                  timeout=5, since=since)
        if m is None:
            continue
        since = cloud.client.messages.index(m) + 1
        seen[m.fields["address"]] = m.fields
    assert set(seen) == {0x05, 0x15}, seen
    bat = bench.bike.batteries[0]
    f = seen[0x05]
    assert (f["soc"], f["voltage"], f["capacity"], f["interval"]) == (bat.soc, bat.voltage,
                                                                      bat.capacity, 3)


def test_battery_request_reads_the_registers(sandbox, cloud, bike_bench, start_online):
    bench, _ = _online_bike(bike_bench, start_online)
    client = cloud.client
    time.sleep(3)  # let the poll count the answering battery
    since = client.mark()
    req_id = client.send_battery_request(req_bytes=b"\x21\x22\x23\x24")
    r = client.wait_for("battery_response", lambda m: m.req_id == req_id, 60, since)
    assert r is not None, sandbox.output()[-3000:]
    f = r.fields
    assert f["id"] == "21222324" and f["address"] == 0x05
    assert bytes.fromhex(f["manufacturer"]) == b"ACME-BATT "
    assert f["full_capacity"] == 11000 and f["cycle_count"] == 42


def test_extra_data_with_the_bike_on(sandbox, cloud, bike_bench, start_online):
    bench, _ = _online_bike(bike_bench, start_online)
    time.sleep(3)  # the status broadcast marks the bike as on
    since = cloud.client.mark()
    req_id = cloud.client.send_extra_request()
    r = cloud.client.wait_for("extra_response", lambda m: m.req_id == req_id, 90, since)
    assert r is not None, sandbox.output()[-3000:]
    f = r.fields
    assert f["mc_software"] == "02010005"
    assert bytes.fromhex(f["mc_serial"]).rstrip(b"\0") == b"MC-SN-000123"
    assert bytes.fromhex(f["display_model"]).rstrip(b"\0") == b"DSP-200"
    assert f["gd_software"] == "01040002"
