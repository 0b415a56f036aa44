"""GNSS and motion end to end: receiver captures and a synthetic ride through
the running service to the cloud's tidy records and the bus's SNR broadcast;
scripted falls and movement to the event records and the host callback."""

import json
import math
import os
import time

import pytest

from bench import gnss as gnss_mod
from bench.vehicle import codec

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def capture_dir():
    for d in (os.environ.get("IOT_NMEA_DIR"), os.path.join(REPO, "..", "shared", "testdata", "nmea"),
              "/work/shared/testdata/nmea"):
        if d and os.path.isfile(os.path.join(d, "README.md")):
            return d
    return None


def reference_positions(chk):
    """(lat e6, lon e6, whole metres) of every position report of the reference decoder."""
    out = set()
    with open(chk, errors="replace") as f:
        for line in f:
            if line.startswith('{"class":"TPV"') and '"lat":' in line:
                r = json.loads(line)
                out.add((round(r["lat"] * 1e6), round(r["lon"] * 1e6),
                         math.trunc(r.get("altMSL", r.get("alt", 0.0)))))
    return out


def tidy_fix(m):
    f = m.fields
    if f.get("from_cell", True):
        return None
    alt = f["altitude"] - 0x10000 if f["altitude"] >= 0x8000 else f["altitude"]
    return round(f["latitude"] * 1e6), round(f["longitude"] * 1e6), alt


def matches_reference(pos, refs):
    return any(abs(pos[0] - r[0]) <= 1 and abs(pos[1] - r[1]) <= 1 and pos[2] == r[2] for r in refs)


def replay_gives_the_reference_positions(sandbox, cloud, gnss, bike_bench, start_online, name,
                                         epochs_per_s):
    d = capture_dir()
    if d is None:
        pytest.skip("no receiver captures (set IOT_NMEA_DIR)")
    refs = reference_positions(os.path.join(d, name + ".chk"))
    assert refs
    bike_bench()  # without the MCU line the start-up leaves the GNSS engine out
    gnss.lose_fix()
    start_online(TidyDataInterval=0)
    assert gnss.wait_started(10), "the service did not start a navigation session"
    since = cloud.client.mark()
    gnss.replay(os.path.join(d, name), epochs_per_s=epochs_per_s)
    n = len(gnss.source.epochs)
    deadline = time.monotonic() + n / epochs_per_s + 30
    while not gnss.replay_done() and time.monotonic() < deadline:
        time.sleep(0.5)
    assert gnss.replay_done()
    # the last epoch's record: two tidy records after the replay ended
    done = cloud.client.mark()
    assert cloud.client.wait_for("tidy", timeout=30, since=done)
    assert cloud.client.wait_for("tidy", timeout=30, since=cloud.client.mark())
    fixes = [tidy_fix(m) for m in cloud.client.uplinks("tidy", since)]
    with_fix = [p for p in fixes if p]
    assert len(with_fix) >= 10, (len(fixes), sandbox.output()[-2000:])
    wrong = [p for p in with_fix if not matches_reference(p, refs)]
    print("%s: %d tidy records, %d with a fix, %d matching the reference decoder" %
          (name, len(fixes), len(with_fix), len(with_fix) - len(wrong)))
    assert not wrong, (wrong[:5], sorted(refs)[:5])
    assert any(p is None for p in fixes), "the no-fix epochs report the cell"


# One test per capture, so that the two replays run side by side.
def test_capture_replay_quectel_eg25_g(sandbox, cloud, gnss, bike_bench, start_online):
    replay_gives_the_reference_positions(sandbox, cloud, gnss, bike_bench, start_online,
                                         "quectel-eg25-g.log", 1.0)


def test_capture_replay_telit_he910(sandbox, cloud, gnss, bike_bench, start_online):
    replay_gives_the_reference_positions(sandbox, cloud, gnss, bike_bench, start_online,
                                         "telit-he910.log", 2.0)


def test_ride_moves_the_tidy_position_and_the_snr_broadcast(sandbox, cloud, gnss, bike_bench,
                                                            start_online):
    bench = bike_bench()
    snrs = [38, 42, 35, 31, 29, 44, 26, 18]  # 18 is below the SNR threshold
    gnss.ride(gnss_mod.ROUTES["city"], speed_kmh=36, satellites=8, snrs=snrs)
    start_online(TidyDataInterval=2)
    since = cloud.client.mark()
    got = []
    deadline = time.monotonic() + 60
    while len({p[:2] for p in got}) < 3 and time.monotonic() < deadline:
        m = cloud.client.wait_for("tidy", lambda m: not m.fields["from_cell"], 10, since)
        if m is None:
            continue
        since = cloud.client.messages.index(m) + 1
        assert m.fields["source"] == 0x00
        got.append(tidy_fix(m))
        assert m.fields["snr_sum"] == 44 + 42 + 38 + 35
    assert len({p[:2] for p in got}) >= 3, got
    # every reported position is one the receiver sent, converted independently
    sent = set()
    for _, line in list(gnss.sent):
        if line.startswith("$GPGGA,"):
            f = line.split(",")
            lat = gnss_mod.text_to_e6(f[2], 2) * (1 if f[3] == "N" else -1)
            lon = gnss_mod.text_to_e6(f[4], 3) * (1 if f[5] == "E" else -1)
            sent.add((lat, lon))
    assert all(p[:2] in sent for p in got), (got, sorted(sent)[:3])
    assert all(p[2] == 12 for p in got)  # 12.5 m: whole metres
    # the bus poll's 0xF409 broadcast carries the SNR sum
    t0 = time.monotonic()
    f = bench.lock.wait_frame(0xF409, timeout=40, since=t0)
    assert f is not None
    assert bytes(f.data) == (44 + 42 + 38 + 35).to_bytes(2, "little"), f


def _event_after(cloud, code, since, timeout):
    return cloud.client.wait_for("event", lambda m: m.fields["event"] == code, timeout, since)


def _sampling(sandbox, sensors):
    """Waits until the service switched the sensors on and its loop runs (10 s after start)."""
    assert sandbox.wait_for(sensors.enabled, timeout=30), "sensors never switched on"
    assert sandbox.wait_output(r"--bmi160_accel_fid:0;bmi160_gyro_fid:1", timeout=10)
    time.sleep(13)  # the loop's start delay and its discarded samples


def test_scripted_fall_reaches_the_cloud_within_two_seconds(sandbox, cloud, gnss, sensors,
                                                             start_online):
    start_online()
    _sampling(sandbox, sensors)
    quiet = cloud.client.mark()
    time.sleep(3)
    assert not cloud.client.uplinks("event", quiet), "a parked bike raises nothing"
    since = cloud.client.mark()
    out_at = len(sandbox.output())
    t_fall = time.monotonic() + 0.2  # the script's first move
    sensors.play("fall")
    m = _event_after(cloud, 1, since, 10)
    assert m is not None, sandbox.output()[-3000:]
    print("event record 1 at the cloud %.2f s after the fall began" % (m.time - t_fall))
    assert m.time - t_fall < 2.0, m.time - t_fall
    assert m.raw.hex().upper() == "0100FFFFFFFF0100000000"
    assert sandbox.wait_output(r"iot-host: event gsensor/fall", timeout=5, start=out_at)
    assert "iot-host: event gsensor/motion" in sandbox.output()[out_at:]
    assert not cloud.client.uplinks("event", since) or all(
        u.fields["event"] in (1, 2) for u in cloud.client.uplinks("event", since))


def test_movement_with_the_motor_locked_is_event_two(sandbox, cloud, gnss, sensors, bike_bench,
                                                      start_online):
    bench = bike_bench()
    start_online()
    r = cloud.client.command(2, b"\x01\x00", timeout=10)  # lock the motor
    assert r is not None and r.fields["body"] == "0100"
    assert bench.bike.motor_locked
    _sampling(sandbox, sensors)
    since = cloud.client.mark()
    sensors.play("lift")
    m = _event_after(cloud, 2, since, 10)
    assert m is not None, sandbox.output()[-3000:]
    assert m.raw.hex().upper() == "0100FFFFFFFF0200000000"
    assert not [u for u in cloud.client.uplinks("event", since) if u.fields["event"] == 1], \
        "a gentle lift is no tilt"
    # unlocked, the same lift raises no event
    r = cloud.client.command(2, b"\x00\x00", timeout=10)
    assert r is not None and not bench.bike.motor_locked
    time.sleep(2)
    since = cloud.client.mark()
    sensors.play("lift")
    time.sleep(4)
    assert not cloud.client.uplinks("event", since)


def test_silent_receiver_gives_cell_positions_within_seconds(sandbox, cloud, gnss, bike_bench,
                                                             start_online):
    """A receiver that goes quiet mid-session: the last fix is no fix once it is a few seconds
    old, so the tidy records fall back to the serving cell instead of a frozen position."""
    bike_bench()
    gnss.ride(gnss_mod.ROUTES["city"], speed_kmh=36, satellites=8)
    start_online(TidyDataInterval=2)
    m = cloud.client.wait_for("tidy", lambda m: not m.fields["from_cell"], 60)
    assert m is not None, sandbox.output()[-2000:]
    gnss.silence()
    t_silent = time.monotonic()
    since = cloud.client.mark()
    deadline = t_silent + 20
    while time.monotonic() < deadline:
        time.sleep(0.5)
    recs = cloud.client.uplinks("tidy", since)
    assert recs, "no tidy records while the receiver was silent"
    first_cell = next((r for r in recs if r.fields["from_cell"]), None)
    assert first_cell is not None, [tidy_fix(r) for r in recs]
    print("receiver silent: first cell position %.1f s later" % (first_cell.time - t_silent))
    # The fix may be 5 s old at most; one record interval (about 2 s) and delivery on top.
    late_gnss = [r for r in recs if not r.fields["from_cell"] and r.time - t_silent > 9.0]
    assert not late_gnss, [(round(r.time - t_silent, 1), tidy_fix(r)) for r in late_gnss]
    assert first_cell.time - t_silent < 9.0
    gnss.silence(False)
    since = cloud.client.mark()
    assert cloud.client.wait_for("tidy", lambda m: not m.fields["from_cell"], 20, since), \
        "the fix comes back with the sentences"


def test_fall_after_zero_samples_still_raises_the_tilt(sandbox, cloud, gnss, sensors,
                                                       start_online):
    """Half a second of 0 0 0 samples leaves the filters usable: a fall after them is event 1."""
    start_online()
    _sampling(sandbox, sensors)
    since = cloud.client.mark()
    t_fall = time.monotonic() + 0.5 + 2.0 + 0.2  # zeros, parked, then the fall's first move
    sensors.play("zeros:0.5,parked:2,fall")
    m = _event_after(cloud, 1, since, 12)
    assert m is not None, sandbox.output()[-3000:]
    print("event record 1 %.2f s after the fall that followed the zeros" % (m.time - t_fall))
    assert m.time - t_fall < 2.0, m.time - t_fall


def test_carried_locked_bike_sends_one_movement_record_per_six_seconds(sandbox, cloud, gnss,
                                                                       sensors, bike_bench,
                                                                       start_online):
    bench = bike_bench()
    start_online()
    r = cloud.client.command(2, b"\x01\x00", timeout=10)  # lock the motor
    assert r is not None and bench.bike.motor_locked
    _sampling(sandbox, sensors)
    since = cloud.client.mark()
    t0 = time.monotonic()
    sensors.play("carried:15,parked")
    time.sleep(18)
    moves = [u for u in cloud.client.uplinks("event", since) if u.fields["event"] == 2]
    times = [round(u.time - t0, 1) for u in moves]
    print("carried 15 s with the motor locked: movement records at %s s" % times)
    assert 1 <= len(moves) <= 3, times
    assert all(b - a > 5.0 for a, b in zip(times, times[1:])), times
