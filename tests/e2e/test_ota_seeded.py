"""Seeded runs of the cloud update of the module (target 6) against the bench's
misbehaving firmware server: per request, chosen by the seed, the server answers,
cuts, stalls, trickles, serves an error page or a captive portal, or sends garbage.
After each run the invariants hold whatever the server did:

- result 1 only when the selected slot holds exactly the served library and the
  module restarts into it; result 0 with both slots, the selector and the running
  library unchanged and no restart;
- the OTA mode is off after the job (the bus probe answers "no OTA running");
- a cloud command sent while the job runs is answered within 2 s.

IOT_OTA_SEEDS=N runs N seeds (default 4), from IOT_OTA_SEED_BASE (default 1);
IOT_OTA_SEED=S runs seed S alone. A failing seed prints itself and the command
that repeats it."""

import hashlib
import os
import subprocess
import time

import pytest

pytest.importorskip("bench.bike", reason="the bench has no virtual bike (bench.bike)")
from bench.firmware import NEXT_LIBRARY, FirmwareServers, next_library  # noqa: E402
from bench.vehicle import codec  # noqa: E402
from bench.vehicle.codec import Frame  # noqa: E402

from tests.e2e.fixtures_cloud import subscribed  # noqa: E402

SLOT_A, SLOT_B = "/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so"
SERVED = "libIotSvrNext-stripped.so"


def _seeds():
    one = os.environ.get("IOT_OTA_SEED")
    if one:
        return [int(one)]
    base = int(os.environ.get("IOT_OTA_SEED_BASE", "1"))
    return list(range(base, base + int(os.environ.get("IOT_OTA_SEEDS", "4"))))


def _repeat(seed, test="seeded_cloud"):
    return ("seed %d; repeat: IOT_OTA_SEED=%d ctest --test-dir build -R "
            "e2e.ota_seeded.%s --output-on-failure" % (seed, seed, test))


def _digest(sandbox, path):
    try:
        with open(sandbox.path(path), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def _state(sandbox):
    return {"selector": sandbox.read("/iot/conf/libiot.ini"),
            SLOT_A: _digest(sandbox, SLOT_A), SLOT_B: _digest(sandbox, SLOT_B)}


def _reboots(sandbox):
    return len([e for e in sandbox.events() if e.get("action") == "reboot"])


def _probe(lock, timeout=3.0):
    """The module's answer to the OTA probe: 1 no OTA running, 0 OTA mode on, None silent."""
    since = time.monotonic()
    lock.send(Frame(codec.SERVICE, codec.APP, 0x0007, b""))
    f = lock.wait_frame(0x0007, timeout, since, target=codec.APP, source=codec.SERVICE)
    return None if f is None else f.data[0]


def _ota_mode_off_within(lock, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if _probe(lock) == 1:
            return True
        time.sleep(0.5)
    return False


def test_seeded_cloud_updates_keep_their_invariants(sandbox, cloud, bike_bench, start_online,
                                                    sanitizers):
    bench = bike_bench()
    servers = FirmwareServers(sandbox.path("/run/firmware"))
    try:
        served_path = os.path.join(servers.docroot, SERVED)
        subprocess.run(["strip", "--strip-unneeded", "-o", served_path,
                        next_library(sandbox.build)], check=True)
        with open(served_path, "rb") as f:
            served = hashlib.sha256(f.read()).hexdigest()
        imei = start_online()
        slack = 3.0 if sanitizers else 1.0
        seen = {}
        during = 0  # commands answered while the job still ran
        for seed in _seeds():
            what = _repeat(seed)
            before = _state(sandbox)
            reboots = _reboots(sandbox)
            since_broker = len(cloud.broker.log())
            mark = cloud.client.mark()
            req = cloud.client.send_ota(6, servers.faults.seeded_url(seed, SERVED))
            t0 = time.monotonic()
            echo_id = cloud.client.send_command(1001, b"\x5a")
            echo = cloud.client.wait_for("cmd_response", lambda m: m.req_id == echo_id, 10, mark)
            r = cloud.client.wait_for("ota_response", lambda m: m.req_id == req, 180, mark)
            assert r is not None, "no OTA response; " + what + "\n" + sandbox.output()[-3000:]
            if echo is None:
                # only a job that ended at once in a restart may take the command with it
                assert r.fields["result"] == 1, "no answer to a command during the job; " + what
            else:
                answered = echo.time - t0
                assert answered < 2.0 * slack, "command answered after %.1f s; %s" % (
                    answered, what)
                if echo.time < r.time:
                    during += 1
            result = r.fields["result"]
            actions = [a for _, _, a, _ in servers.faults.served_for(seed)]
            seen.setdefault(result, []).append(seed)
            after = _state(sandbox)
            if result == 1:
                sel = after["selector"]
                assert sel in (SLOT_A, SLOT_B) and sel != before["selector"], (after, what)
                assert after[sel] == served, "selected slot differs from the served file; " + what
                other = SLOT_A if sel == SLOT_B else SLOT_B
                assert after[other] == before[other], "the running slot was touched; " + what
                assert any(whole for _, _, _, whole in servers.faults.served_for(seed)), \
                    "result 1 without the whole file served %s; %s" % (actions, what)
                assert sandbox.wait_for(lambda: _reboots(sandbox) > reboots, 15), what
                assert sandbox.wait_for(lambda: subscribed(cloud.broker, imei, since_broker),
                                        timeout=90), "not back online; " + what
            else:
                assert result == 0, (r.fields, what)
                assert after == before, "result 0 but %s became %s (%s); %s" % (
                    before, after, actions, what)
                time.sleep(1.0)
                assert _reboots(sandbox) == reboots, "restart after result 0; " + what
            assert _ota_mode_off_within(bench.lock, 35), "OTA mode still on; " + what
            print("seed %d: result %d after %s" % (seed, result, actions))
        print("seeds by result: %s; commands answered during a job: %d" % (
            {k: len(v) for k, v in seen.items()}, during))
        assert sandbox.running()
    finally:
        servers.stop()


def test_seeded_lock_controller_updates_keep_their_invariants(sandbox, cloud, bike_bench,
                                                              start_online, sanitizers):
    """The cloud job for the lock controller (target 8) through its bootloader hand-over."""
    from bench.vehicle.bootloaders import factory_flash
    from bench.vehicle.images import TestImage

    bench = bike_bench()
    servers = FirmwareServers(sandbox.path("/run/firmware"))
    try:
        start_online()
        dev = bench.boot.device("gd32")
        slack = 3.0 if sanitizers else 1.0
        for seed in _seeds():
            what = _repeat(seed, "seeded_lock")
            image = TestImage.random("gd32", size=8192, seed=seed)
            name = servers.add("gd32-%d.hex" % seed, image.hex_text().encode())
            dev.reset()
            old = bytes(factory_flash(dev.variant))
            mark = cloud.client.mark()
            req = cloud.client.send_ota(8, servers.faults.seeded_url(seed, name))
            t0 = time.monotonic()
            echo_id = cloud.client.send_command(1001, b"\x5a")
            echo = cloud.client.wait_for("cmd_response", lambda m: m.req_id == echo_id, 10, mark)
            assert echo is not None, "no answer to a command during the job; " + what
            assert echo.time - t0 < 2.0 * slack, "command answered after %.1f s; %s" % (
                echo.time - t0, what)
            r = cloud.client.wait_for("ota_response", lambda m: m.req_id == req, 240, mark)
            assert r is not None, "no OTA response; " + what + "\n" + sandbox.output()[-3000:]
            result = r.fields["result"]
            actions = [a for _, _, a, _ in servers.faults.served_for(seed)]
            if result == 1:
                assert sandbox.wait_for(lambda: dev.running() == "app", 5), what
                assert bytes(dev.flash) == image.flash, "flash differs from the image; " + what
                assert dev.running_image == image.flash, what
            else:
                assert result == 0, (r.fields, what)
                mode = dev.running()
                assert mode == "boot" or dev.running_image == old, \
                    "result 0 with another application running (%s, %s); %s" % (
                        mode, actions, what)
            assert dev.running_image in (old, image.flash), "a half-written application runs; " + what
            assert not os.path.exists(sandbox.path("/iot/conf/GD32.hex")), \
                "the image stayed after its hand-over; " + what
            assert _ota_mode_off_within(bench.lock, 35), "OTA mode still on; " + what
            print("seed %d: result %d after %s" % (seed, result, actions))
        assert sandbox.running()
    finally:
        servers.stop()
