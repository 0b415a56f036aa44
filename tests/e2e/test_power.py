"""Power against the running service: the low-battery power-off, bike power
through the key line (cloud command 1), and the backup-battery sleep cycle of
`iot-host --lpm` with its wake-up and the MCU watchdog."""

import time

import pytest

from bench import power
from bench.vehicle import codec
from bench.vehicle.codec import Caret, Frame
from bench.vehicle.mcu_power import WD_KEEPALIVE, WD_OFF, WD_ON, WD_PERIOD, Watchdog
from tests.e2e.fixtures_cloud import subscribed

READY_TO_SLEEP_300 = bytes.fromhex("02 07 06 2c f4 02 00 2c 01 7a 61 03")
KEY_HOLD = bytes.fromhex("02 07 06 03 f4 02 00 01 00 ea f1 03")
KEY_RELEASE = bytes.fromhex("02 07 06 03 f4 02 00 00 00 db c2 03")
STATUS_QUERY = bytes.fromhex("02 03 06 07 f1 00 00 3a 88 03")


@pytest.fixture
def powered(sandbox):
    power.create_power_nodes(sandbox)
    return sandbox


def _frames(peer, msg_id, since):
    return [(t, f) for t, f in peer.items(Frame, since) if f.msg_id == msg_id]


def test_main_battery_gone_for_61_s_powers_the_module_off(powered, cloud, bike_bench,
                                                          start_online):
    sb = powered
    bench = bike_bench()
    start_online(LowPowerThreshold=300)
    since = cloud.client.mark()
    t0 = time.monotonic()
    bench.power.remove_main_battery()
    # The board learns it at its next main-battery poll; 61 s without it decide.
    ready = bench.mcu.wait_frame(0xF42C, timeout=150, since=t0)
    assert ready is not None, sb.output()[-3000:]
    assert ready.encode() == READY_TO_SLEEP_300
    polls = [t for t, f in _frames(bench.mcu, 0xF404, t0) if f.source == codec.SERVICE]
    t_ready = _frames(bench.mcu, 0xF42C, t0)[0][0]
    assert polls and t_ready - polls[0] >= 59.5, (polls[:2], t_ready)
    assert bench.power.ready_to_sleep and bench.power.ready_to_sleep[0][1] == 300

    ev = cloud.client.wait_for("event", lambda m: m.fields.get("event") == 3, 30, since)
    assert ev is not None and ev.error is None, sb.output()[-3000:]
    assert ev.fields["threshold"] == 300
    assert sb.wait_exit(30) == 0            # the host stops on a power-off
    assert any(e.get("action") == "at" and e.get("cmd") == "at+Poweroff\r\n" for e in sb.events())
    assert "iot-host: service powered off" in sb.output()


def test_cloud_command_1_switches_the_bike_through_the_key_line(powered, cloud, bike_bench,
                                                              start_online):
    sb = powered
    bench = bike_bench()
    start_online()
    client = cloud.client
    for body, on in ((b"\x00\x00", False), (b"\x01\x00", True)):
        t0 = time.monotonic()
        r = client.command(1, body, timeout=60)
        assert r is not None and r.error is None, sb.output()[-3000:]
        assert r.fields["body"] == "0100", r
        assert bench.bike.power_on is on
        keys = [f.encode() for _, f in _frames(bench.mcu, 0xF403, t0)]
        assert keys[0] == KEY_HOLD and keys[-1] == KEY_RELEASE, keys
        assert set(keys[1:-1]) <= {KEY_HOLD}
        queries = [f.encode() for _, f in _frames(bench.lock, 0xF107, t0)
                   if f.source == codec.SERVICE]
        assert queries and set(queries) == {STATUS_QUERY}
        assert bench.power.key.held is False


def _cycle_to_sleep(sb, cloud, bench, start, since, timeout=120):
    """Waits for the next "goto sleep success" after console offset START and
    returns (the tidy uplinks since SINCE that reached the cloud before it, the
    console text of the cycle)."""
    m = sb.wait_output(r"goto sleep success", timeout=timeout, start=start)
    assert m, sb.output()[-3000:]
    t_sleep = time.monotonic()
    tidy = [u for u in cloud.client.uplinks("tidy", since) if u.time <= t_sleep]
    return tidy, sb.output()[start:m.end()]


def test_lpm_each_wake_reports_before_it_sleeps_and_wakes_on_a_modem_event(
        powered, cloud, bike_bench, imei_modem):
    # Default settings (a tidy record of the schedule needs 31 online passes) and a
    # fix from the start: the cycle's own record, acknowledged, is what goes out.
    sb = powered
    bench = bike_bench(main_battery=False)
    if imei_modem.gnss is not None:
        imei_modem.gnss.park()
    since = cloud.client.mark()
    sb.start(extra_args=["--lpm"])
    imei = imei_modem.state.imei
    assert sb.wait_for(lambda: subscribed(cloud.broker, imei), timeout=60), sb.output()[-3000:]
    assert sb.wait_output(r"init_lpm \*\*\* mBackupBattery_interval:12000", timeout=30)

    tidy, text = _cycle_to_sleep(sb, cloud, bench, 0, since)
    assert tidy and tidy[0].error is None, text[-3000:]
    assert sb.log_text().count("LPW Submit success") == 1
    assert any(e.get("action") == "suspend" for e in sb.events())
    assert bench.power.watchdog.commands()[-1][1] == WD_OFF
    assert not bench.power.watchdog.enabled
    t_sleep = time.monotonic()

    n_resume = sum(1 for e in sb.events() if e.get("action") == "resume")
    assert imei_modem.wake_event(2)         # a call does not wake the cycle
    time.sleep(2)
    assert sum(1 for e in sb.events() if e.get("action") == "resume") == n_resume
    t_wake = time.monotonic()
    start = len(sb.output())
    since = cloud.client.mark()
    log_at = len(cloud.broker.log())
    assert imei_modem.wake_event(5)         # the MCU's resume line does
    assert sb.wait_for(lambda: sum(1 for e in sb.events() if e.get("action") == "resume")
                       > n_resume, 20)
    assert sb.wait_for(lambda: [c for _, c in bench.power.watchdog.commands(t_wake)][:4] ==
                       [WD_PERIOD, WD_ON, WD_KEEPALIVE, WD_KEEPALIVE], 20), \
        bench.power.watchdog.commands(t_sleep)
    # back to work: the session comes back, the wake's record goes out, then sleep
    assert sb.wait_for(lambda: subscribed(cloud.broker, imei, since=log_at), 90), \
        sb.output()[-3000:]
    tidy, text = _cycle_to_sleep(sb, cloud, bench, start, since)
    assert tidy and tidy[0].error is None, text[-3000:]
    assert sb.log_text().count("LPW Submit success") == 2
    assert bench.power.watchdog.commands()[-1][1] == WD_OFF
    assert bench.power.watchdog.expiries == []  # the host kept the watchdog fed


def test_bench_watchdog_reports_when_keep_alives_stop():
    seen = []
    wd = Watchdog(printer=lambda line, text: seen.append(text), unit_s=0.1).start()
    try:
        t = time.monotonic()
        wd.on_caret(Caret(0xFF, bytes([WD_ON, 0, 5])), t)  # on, 5 units = 0.5 s
        time.sleep(0.3)
        wd.on_caret(Caret(0xFF, bytes([WD_KEEPALIVE, 0, 60])), time.monotonic())
        time.sleep(0.3)
        assert wd.expiries == []
        time.sleep(0.6)
        assert len(wd.expiries) == 1
        assert "would reset the module" in seen[-1]
        wd.on_caret(Caret(0xFF, bytes([WD_OFF, 0, 1])), time.monotonic())
        n = len(wd.expiries)
        time.sleep(0.8)
        assert len(wd.expiries) == n
    finally:
        wd.stop()
