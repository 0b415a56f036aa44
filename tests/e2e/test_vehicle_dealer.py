"""The dealer tool on HSL3 against the running service (iot-host --factory):
identity from the modem, production marks from NV, the factory test mode
stopping and resuming the bus poll and the report schedules."""

import re
import time

import pytest

pytest.importorskip("bench.dealer", reason="the bench has no dealer tool (bench.dealer)")
from bench.vehicle import codec  # noqa: E402
from tests.e2e.fixtures_cloud import subscribed  # noqa: E402


@pytest.fixture
def factory_bike(sandbox, cloud, make_modem, bike_bench):
    """The bike online, its service started with the dealer line open."""
    bench = bike_bench()
    modem = make_modem(nv={"50003": "0F", "50004": "01", "50005": "00"})
    sandbox.set_ini(TidyDataInterval=300, BatteryReportInterval=300)
    sandbox.start(extra_args=["--factory"])
    imei = modem.state.imei
    if not sandbox.wait_for(lambda: subscribed(cloud.broker, imei), timeout=60):
        pytest.fail("the session did not come up:\n" + sandbox.output()[-3000:])
    assert sandbox.wait_output(r"dealer line opened", timeout=30), sandbox.output()[-3000:]
    bench.modem = modem
    return bench


def _counts(text, what):
    return [int(n) for n in re.findall(r"%s_report_cnt = (\d+)" % what, text)]


def test_identity_radio_and_production_marks(sandbox, factory_bike):
    tool = factory_bike.dealer
    state = factory_bike.modem.state
    expected = {
        "version": "1.3.0.15",
        "model": "QBex20",
        "imei": state.imei,
        "iccid": state.iccid,
        "sn": state.serial,
        "csq": state.csq,
        "calibration": 1,
        "pcba1": 1,
    }
    for name, value in expected.items():
        a = tool.ask(name, timeout=10)
        assert a is not None, name
        assert a.value == value, name
    cell = tool.ask("cell", timeout=5)
    assert cell is not None and cell.value["cell_id"] == state.cell_id
    # a mark that is not set and a position without a fix are not answered
    assert tool.ask("pcba2", timeout=3) is None
    assert tool.ask("position", timeout=2) is None


def test_factory_mode_stops_the_poll_and_the_schedules(sandbox, cloud, factory_bike):
    tool, lock = factory_bike.dealer, factory_bike.lock
    assert lock.wait_frame(0x010D, timeout=15, source=codec.SERVICE) is not None
    assert sandbox.wait_for(lambda: len(_counts(sandbox.output(), "tidy")) >= 2, timeout=30)

    sent = time.monotonic()
    a = tool.ask("factory", 1, timeout=5)
    assert a is not None and bytes(a.frame.data) == b"\x01\x00"
    out_at_start = len(sandbox.output())
    time.sleep(3)
    polls = [t for t, _ in lock.poll_frames(since=sent)]
    stop_ms = (max(polls) - sent) * 1000 if polls else 0
    print("bus poll: last frame %.0f ms after the factory command (%d frame(s) after it)" %
          (stop_ms, len(polls)))
    assert stop_ms <= 400
    assert not lock.poll_frames(since=sent + 0.5)
    # the report schedules do not run: their counters do not move
    tidy_before = _counts(sandbox.output()[:out_at_start], "tidy")[-1]
    battery_before = _counts(sandbox.output()[:out_at_start], "battery")[-1]
    time.sleep(2)
    quiet = sandbox.output()[out_at_start:]
    assert not _counts(quiet, "tidy") and not _counts(quiet, "battery"), quiet[-2000:]

    resumed = time.monotonic()
    out_at_end = len(sandbox.output())
    a = tool.ask("factory", 0, timeout=5)
    assert a is not None and bytes(a.frame.data) == b"\x00\x00"
    assert lock.wait_frame(0x010D, timeout=20, since=resumed, source=codec.SERVICE) is not None
    assert sandbox.wait_for(lambda: _counts(sandbox.output()[out_at_end:], "tidy"), timeout=10)
    after = sandbox.output()[out_at_end:]
    # the counters go on from where they stopped
    assert _counts(after, "tidy")[0] in (tidy_before + 1, tidy_before + 2)
    assert sandbox.wait_for(lambda: _counts(sandbox.output()[out_at_end:], "battery"), timeout=10)
    assert _counts(sandbox.output()[out_at_end:], "battery")[0] in (battery_before + 1,
                                                                     battery_before + 2)


def test_led_tests_and_forwarded_queries(sandbox, factory_bike):
    tool = factory_bike.dealer
    a = tool.ask("net-led", 1, timeout=5)
    assert a is not None and a.frame.target == tool.address and bytes(a.frame.data) == b"\x01\x00"
    leds = [e for e in sandbox.events() if e.get("action") == "sysfs_write"]
    assert any(e.get("path", "").endswith("net_led") and e.get("value") == "1" for e in leds)
    # a query for the lock controller goes to it from the tool's address
    t0 = time.monotonic()
    tool.send_command("lock-version")
    f = factory_bike.lock.wait_frame(0xF40D, timeout=5, since=t0, target=codec.LOCK)
    assert f is not None and f.source == tool.address and not f.data


def test_forwarded_queries_are_answered_on_the_dealer_line(sandbox, factory_bike):
    """Every query the service passes on gets the peer's answer back to the tool."""
    tool = factory_bike.dealer
    # the bench's BLE chip and lock controller answer with these (bench/vehicle)
    expected = {
        "lock-version": b"\x01\x04\x00\x02",
        "lock-boot-version": b"\x01\x00\x00\x01",
        "ble-version": b"\x02\x01\x00\x03",
        "ble-mac": bytes.fromhex("c0ffee123456"),
        "ble-connect": b"\x00\x00",
        "ble-eeprom": b"\x00\x00",
        "backup-voltage": (3950).to_bytes(2, "big"),
        "key-line": b"\x00\x00",
        "charging": b"\x00\x00",
    }
    missing = []
    for name, data in expected.items():
        a = tool.ask(name, timeout=5)
        if a is None:
            missing.append(name)
            continue
        assert a.frame.target == tool.address
        assert a.frame.source == codec.SERVICE, (name, codec.describe(a.frame))
        assert bytes(a.frame.data) == data, (name, codec.describe(a.frame))
    assert not missing, "no answer on the dealer line: %s" % ", ".join(missing)
    # nothing addressed to the tool went to the lock line or the app instead
    lock_frames = [f for f in factory_bike.lock.frames() if f.target == tool.address]
    assert not lock_frames, [codec.describe(f) for f in lock_frames]
