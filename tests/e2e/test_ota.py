"""Firmware updates of the module: the cloud job for target 6 over HTTP and HTTPS
against nginx and the bench's fault server, the bus transfer on message 0x0007,
the host's rollback of a library that crashes at start, and a fault of the host
itself."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from bench.firmware import NEXT_LIBRARY, FirmwareServers, next_library
from bench.update_node import START, UpdateNode, image_of
from bench.vehicle import codec
from bench.vehicle.codec import Frame

from tests.e2e.fixtures_cloud import subscribed

NEXT_BANNER = r"IoT Version:RK413\.310T\.v1\.2\.2\.2\.bench-next"
SLOT_A, SLOT_B = "/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so"
ROLLBACK_NOTE = "/iot/conf/libiot.rollback"


@pytest.fixture
def firmware(sandbox, build_dir):
    crash = os.path.join(build_dir, "tests", "libfake_service.so")
    servers = FirmwareServers(sandbox.path("/run/firmware"), [next_library(build_dir), crash])
    yield servers
    servers.stop()


def _file(path):
    with open(path, "rb") as f:
        return f.read()


def _reboots(sandbox):
    return [e for e in sandbox.events() if e.get("action") == "reboot"]


def _ota(cloud, sandbox, url, timeout=90, target=6):
    since = cloud.client.mark()
    req_id = cloud.client.send_ota(target, url)
    r = cloud.client.wait_for("ota_response", lambda m: m.req_id == req_id, timeout, since)
    assert r is not None, sandbox.output()[-3000:]
    assert r.error is None, r
    return r


def _back_online(sandbox, cloud, imei, since):
    assert sandbox.wait_for(lambda: subscribed(cloud.broker, imei, since), timeout=90), \
        sandbox.output()[-3000:]


def test_cloud_update_over_http_switches_to_the_new_library(sandbox, cloud, start_online, firmware):
    imei = start_online()
    slot_b_before = _file(sandbox.path(SLOT_B))
    r = _ota(cloud, sandbox, firmware.nginx.url(NEXT_LIBRARY))
    assert r.topic == "pt/ebike/devices/%s/ota/response/%s" % (imei, r.req_id)
    assert (r.fields["version"], r.fields["id"], r.fields["target"], r.fields["result"],
            r.fields["pad"]) == (0x0F000301, "0A0B0C0D", 6, 1, 0)
    # no selector before: the running slot A stays, the other slot gets the library
    assert sandbox.read("/iot/conf/libiot.ini") == SLOT_B
    assert _file(sandbox.path(SLOT_B)) == _file(next_library(sandbox.build)) != slot_b_before
    assert sandbox.wait_for(lambda: _reboots(sandbox), 15)
    assert sandbox.wait_output(NEXT_BANNER, 60), sandbox.output()[-3000:]
    assert "Runing lib:%s,nt[2]" % SLOT_B in sandbox.output()
    # kept once it reached the broker (its first subscribed session)
    assert sandbox.wait_output(r"iot-host: %s reached the broker, kept" % SLOT_B, 90)
    # the system backup runs once at the new start and clears its flag
    assert sandbox.wait_output(r"OPENCPU: backup_system_failed", 40)
    assert sandbox.wait_for(lambda: sandbox.ini().get("BleAuth") == "0", 10)
    assert any(e.get("cmd") == "mount -t ubifs /dev/ubi0_0 /sdcard" for e in sandbox.events())


@pytest.mark.parametrize("wrong_ca", [False, True], ids=["test-ca", "wrong-ca"])
def test_cloud_update_over_https_verifies_the_server(sandbox, cloud, start_online, firmware,
                                                     wrong_ca):
    firmware.install_ca(sandbox, wrong=wrong_ca)
    start_online()
    r = _ota(cloud, sandbox, firmware.nginx.url(NEXT_LIBRARY, tls=True))
    if wrong_ca:
        assert r.fields["result"] == 0
        assert "certificate of 127.0.0.1 refused" in sandbox.log_text()
        assert sandbox.read("/iot/conf/libiot.ini") is None
        assert not _reboots(sandbox)
        # nothing went over plain HTTP instead
        assert not [line for line in firmware.nginx.requests() if NEXT_LIBRARY in line]
    else:
        assert r.fields["result"] == 1
        assert sandbox.read("/iot/conf/libiot.ini") == SLOT_B
        assert sandbox.wait_output(NEXT_BANNER, 60), sandbox.output()[-3000:]


def test_failed_downloads_answer_0_and_change_nothing(sandbox, cloud, start_online, firmware):
    start_online()
    slot_b = _file(sandbox.path(SLOT_B))
    f = firmware.faults
    cases = [
        ("404 page of 20 kB", f.url("404", NEXT_LIBRARY)),
        ("stall mid-body", f.url("stall", NEXT_LIBRARY)),
        ("short body", f.url("short", NEXT_LIBRARY)),
        ("no Content-Length", f.url("no-length", NEXT_LIBRARY)),
        ("chunked", f.url("chunked", NEXT_LIBRARY)),
        ("below the size floor", f.url("small", NEXT_LIBRARY)),
        ("http without a port", "http://127.0.0.1/%s" % NEXT_LIBRARY),
        ("not a library", firmware.nginx.url(firmware.add("notalib.bin", b"\x7fELF" + b"x" * 20000))),
    ]
    for what, url in cases:
        r = _ota(cloud, sandbox, url, timeout=120)
        assert r.fields["result"] == 0, what
        assert sandbox.read("/iot/conf/libiot.ini") is None, what
        assert _file(sandbox.path(SLOT_B)) == slot_b, what
        assert not _reboots(sandbox), what
    assert "answered status 404" in sandbox.log_text()
    assert "the new library is refused" in sandbox.log_text()
    assert sandbox.running()


def test_a_library_that_crashes_at_start_is_rolled_back(sandbox, cloud, start_online, firmware):
    imei = start_online()
    sandbox.write("/run/fake-plan.txt", "segv segv segv segv\n")
    since = len(cloud.broker.log())
    r = _ota(cloud, sandbox, firmware.nginx.url("libfake_service.so"))
    assert r.fields["result"] == 1
    assert sandbox.read("/iot/conf/libiot.ini") == SLOT_B
    # three crashes of the new library, then the host goes back to slot A
    assert sandbox.wait_output(r"iot-host: the host went back from %s to %s" % (SLOT_B, SLOT_A), 60), \
        sandbox.output()[-3000:]
    assert sandbox.read("/run/fake-starts.txt").count(SLOT_B) == 3
    assert sandbox.read("/iot/conf/libiot.ini") == SLOT_A
    _back_online(sandbox, cloud, imei, since)
    assert sandbox.wait_for(lambda: "self-update rollback: the host went back" in sandbox.log_text(), 20)
    answer = cloud.client.command(1001, b"\x5a\xa5", timeout=20)
    assert answer is not None and answer.fields["body"] == "5AA5"
    assert sandbox.read("/iot/conf/libiot.rollback") is None  # reported once
    # the backup the failed update asked for is not run by the restored library
    # (it would clear the logs that tell of the rollback)
    assert sandbox.ini().get("BleAuth") == "0"
    assert not sandbox.wait_for(lambda: any(e.get("cmd") == "rm -rf /iot/log/*"
                                            for e in sandbox.events()), 15)
    assert "self-update rollback: the host went back" in sandbox.log_text()


def _stripped(sandbox, build):
    out = sandbox.path("/run/next-stripped.so")
    subprocess.run(["strip", "--strip-unneeded", "-o", out, next_library(build)], check=True)
    return _file(out)


def test_bus_transfer_installs_the_library_and_restarts(sandbox, bike, sanitizers):
    if sanitizers:
        # the instrumented library is several times what one bus transfer carries
        pytest.skip("a library built with IOT_SANITIZE=%s does not fit a bus transfer" % sanitizers)
    library = _stripped(sandbox, sandbox.build)
    assert len(library) < 1024 * 1024 - 4
    node = UpdateNode(bike.lock)
    assert node.transfer(image_of(library)) == 2, sandbox.output()[-2000:]
    assert sandbox.read("/iot/conf/libiot.ini") == SLOT_B
    assert _file(sandbox.path(SLOT_B)) == library
    assert node.restart() == 1
    assert sandbox.wait_for(lambda: _reboots(sandbox), 15)
    assert sandbox.wait_output(NEXT_BANNER, 60), sandbox.output()[-3000:]
    assert sandbox.ini().get("BleAuth") in ("1", "0")  # set for the backup at the new start


def test_bus_transfers_that_must_not_install(sandbox, bike):
    slot_b = _file(sandbox.path(SLOT_B))
    good = _stripped(sandbox, sandbox.build)[:8192]  # any bytes: only the CRC is reached
    cases = [
        ("corrupted chunk", UpdateNode(bike.lock, corrupt_at=5), image_of(good)),
        ("right CRC, not a library", UpdateNode(bike.lock), image_of(b"\x00" * 6000)),
    ]
    for what, node, image in cases:
        assert node.transfer(image) == 8, what
        assert sandbox.read("/iot/conf/libiot.ini") is None, what
        assert _file(sandbox.path(SLOT_B)) == slot_b, what
    assert "FirmWareCRC check failed" in sandbox.output()
    assert not _reboots(sandbox)
    assert sandbox.running()


def test_a_fault_of_the_host_itself_ends_the_host(sandbox, build_dir):
    """The host's own SIGSEGV is not forwarded to the service in an endless loop."""
    sandbox.write("/run/fake-plan.txt", "hang\n")
    shutil.copy2(os.path.join(build_dir, "tests", "libfake_service.so"), sandbox.path(SLOT_A))
    preload = os.path.join(build_dir, "tests", "libhost_fault_preload.so")
    sandbox.start(env={"LD_PRELOAD": preload})
    code = sandbox.wait_exit(15)
    assert code == -signal.SIGSEGV, (code, sandbox.output()[-2000:])


def test_a_library_that_never_starts_up_is_rolled_back_after_the_trial_time(sandbox, build_dir):
    # the host last saw slot A start up; slot B, now selected, never gets there
    sandbox.write("/iot/conf/iot-host.state", "good=%s\ntrial=\nfailures=0\n" % SLOT_A)
    sandbox.write("/iot/conf/libiot.ini", SLOT_B)
    shutil.copy2(os.path.join(build_dir, "tests", "libfake_service.so"), sandbox.path(SLOT_B))
    sandbox.write("/run/fake-plan.txt", "hang\n")
    sandbox.start(extra_args=("--trial-seconds", "3"))
    assert sandbox.wait_output(r"went back from %s to %s: no subscribed session within 3 s" %
                               (SLOT_B, SLOT_A), 30), sandbox.output()[-2000:]
    assert sandbox.read("/iot/conf/libiot.ini") == SLOT_A
    assert sandbox.wait_output(r"self-update rollback: the host went back", 30)
    assert sandbox.wait_output(r"Runing lib:%s,nt\[1\]" % SLOT_A, 5)


def test_a_power_cut_during_a_rollback_loses_no_note(sandbox, build_dir):
    # slot B, on trial, crashes at every start; on its third crash the host goes
    # back to slot A and is cut off right after the first of its two writes
    sandbox.write("/iot/conf/iot-host.state", "good=%s\ntrial=\nfailures=0\n" % SLOT_A)
    sandbox.write("/iot/conf/libiot.ini", SLOT_B)
    for slot in (SLOT_A, SLOT_B):
        shutil.copy2(os.path.join(build_dir, "tests", "libfake_service.so"), sandbox.path(slot))
    sandbox.write("/run/fake-plan.txt", "segv segv segv segv hang\n")
    preload = os.path.join(build_dir, "tests", "libhost_cut_preload.so")
    sandbox.start(env={"LD_PRELOAD": preload})
    code = sandbox.wait_exit(30)
    assert code == -signal.SIGKILL, (code, sandbox.output()[-2000:])
    # the module starts again: whatever the cut left, the library given up is
    # not kept and the note reaches the library the host went back to
    sandbox.start()
    assert sandbox.wait_for(lambda: (sandbox.read("/iot/conf/libiot.ini") == SLOT_A and
                                     len((sandbox.read("/run/fake-starts.txt") or "").split()) >= 5),
                            30), sandbox.output()[-2000:]
    assert "went back from %s" % SLOT_B in (sandbox.read(ROLLBACK_NOTE) or ""), \
        sandbox.output()[-2000:]


def _probe(lock):
    since = time.monotonic()
    lock.send(Frame(codec.SERVICE, codec.APP, 0x0007, b""))
    f = lock.wait_frame(0x0007, 3.0, since, target=codec.APP, source=codec.SERVICE)
    return None if f is None else f.data[0]


def test_bus_transfer_ota_mode_ends_with_the_transfer(sandbox, bike):
    """The probe answers 0 while a transfer runs, 1 once it was refused, and 1 again
    within 35 s of a bare start that nothing followed; the poll runs again."""
    node = UpdateNode(bike.lock)
    assert node.transfer(image_of(b"\x00" * 6000)) == 8  # right CRC, not a library
    assert _probe(bike.lock) == 1
    t0 = time.monotonic()
    assert node.command(START) == 0  # a bare start from a bus node
    assert _probe(bike.lock) == 0
    assert sandbox.wait_for(lambda: _probe(bike.lock) == 1, 40)
    off = time.monotonic() - t0
    assert 25 < off < 35 + 3, off
    assert bike.sb.wait_for(lambda: bike.lock.poll_frames(time.monotonic() - 2), 10), \
        "the bus poll did not come back"
    assert "claim of the bus transfer lapsed" in sandbox.log_text()
