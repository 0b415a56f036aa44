"""The host loader and the service core, driven as a person would from a shell."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest


def hour_file_pattern():
    return re.compile(r"iot/log/\d{8}/\d{2}\.log$")


def test_banner_and_hourly_log(sandbox):
    sandbox.start()
    assert sandbox.wait_output(r"IoT Version:RK413\.310T\.v1\.2\.2\.1\.2023\.11\.21", 10)
    assert sandbox.wait_output(r"Runing lib:/iot/lib/libIotSvr\.so,nt\[1\]", 5)
    files = sandbox.wait_for(sandbox.log_files, timeout=5)
    assert files, "no hour log file within 5 s"
    assert hour_file_pattern().search(files[0])
    day = os.path.basename(os.path.dirname(files[0]))
    assert day == time.strftime("%Y%m%d")
    assert os.path.basename(files[0]) == time.strftime("%H") + ".log"
    text = sandbox.wait_for(lambda: "IOT-" in sandbox.log_text() and sandbox.log_text(), 5)
    assert re.search(r"^IOT-(DEBUG|ERROR|TRACE)-\d{10}- ", text, re.M)
    assert sandbox.running()
    # the start-up ran to its end: the out-of-memory protection was requested
    # (without a modem the identity reads retry for a while first)
    assert sandbox.wait_for(lambda: any("oom_adj" in e.get("cmd", "") for e in sandbox.events()
                                        if e.get("action") == "shell"), 90)


def test_crash_log_on_sigsegv(sandbox):
    sandbox.start()
    assert sandbox.wait_output(r"Runing lib", 10)
    sandbox.wait_for(sandbox.log_files, timeout=5)
    sandbox.signal(signal.SIGSEGV)
    # the service ends with status 1 after its crash log; the host starts it again
    assert sandbox.wait_output(r"iot-host: service ended with status 1, starting it again", 10)
    assert sandbox.wait_for(lambda: len(re.findall(r"Runing lib", sandbox.output())) == 2, 10)
    assert sandbox.running()
    text = sandbox.read("/iot/log/iot_seg.txt")
    assert text is not None
    assert "--- RK413.310T.v1.2.2.1.2023.11.21 ---" in text
    assert "--- sigsegv_handler ---entry---" in text
    assert text.rstrip().endswith("--- sigsegv_handler ---end---")


def test_calibration_hold(sandbox):
    sandbox.write("/media/ram/iotdebug.ini", "1\n")
    sandbox.start()
    assert sandbox.wait_output(r"lte calibration", 10)
    # the hold says so about once a second: wait for three of its lines
    assert sandbox.wait_for(
        lambda: len(re.findall(r"lte calibration \.\.\.", sandbox.output())) >= 3,
        timeout=30), sandbox.output()[-2000:]
    # the hold comes before the signal set-up: SIGTERM ends the service by its
    # default action (no clean stop of a service that is not set up), and no
    # later start-up step ran; the host stops with it
    assert not any("oom_adj" in e.get("cmd", "") for e in sandbox.events())
    sandbox.signal(signal.SIGTERM)
    assert sandbox.wait_exit(10) == 0
    assert "SIGTERM: the service stops" not in sandbox.output()
    assert "iot-host: stopped" in sandbox.output()


def test_sigterm_stops_the_service_cleanly_and_the_host_exits_0(sandbox):
    sandbox.start()
    assert sandbox.wait_for(lambda: any("oom_adj" in e.get("cmd", "")
                                        for e in sandbox.events()), 90)
    ini = sandbox.read("/iot/conf/iot.ini")
    service = [int(p) for p in open("/proc/%d/task/%d/children" % (sandbox.proc.pid, sandbox.proc.pid))
               .read().split()]
    assert service
    t0 = time.monotonic()
    sandbox.signal(signal.SIGTERM)
    assert sandbox.wait_exit(10) == 0, sandbox.output()[-2000:]
    assert time.monotonic() - t0 < 5
    assert "SIGTERM: the service stops" in sandbox.output()
    assert "iot-host: stopped" in sandbox.output()
    # its last line reached the hour file, the settings are whole, nothing is left running
    assert "SIGTERM: the service stops" in sandbox.log_text()
    assert sandbox.read("/iot/conf/iot.ini") == ini
    for pid in service:
        assert not os.path.exists("/proc/%d" % pid) or \
            open("/proc/%d/stat" % pid).read().split()[2] == "Z"


def test_sigusr2_silences_logging(bike):
    # the bike's traffic keeps both channels writing until the signal
    sb = bike.sb
    assert sb.wait_for(lambda: len(sb.log_text()) > 0, 10)
    size = len(sb.log_text())
    assert sb.wait_for(lambda: len(sb.log_text()) > size, 10), "the log does not grow"
    sb.signal(signal.SIGUSR1)
    assert sb.wait_output(r"SignalUser_Handle sig_num:10", 5)
    assert sb.wait_for(lambda: len(sb.log_text()) > size + 1, 10), "SIGUSR1 changed the logging"
    sb.signal(signal.SIGUSR2)
    assert sb.wait_output(r"SignalUser_Handle sig_num:12", 5)
    time.sleep(0.5)
    before = sb.log_text()
    time.sleep(3)
    assert sb.log_text() == before
    assert sb.running()


def test_selector_picks_the_ex_library(sandbox):
    sandbox.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvrEx.so")
    sandbox.start()
    assert sandbox.wait_output(r"Runing lib:/iot/lib/libIotSvrEx\.so,nt\[2\]", 10)


@pytest.fixture
def fake_libs(sandbox, build_dir):
    fake = os.path.join(build_dir, "tests", "libfake_service.so")
    for name in ("libIotSvr.so", "libIotSvrEx.so"):
        shutil.copy(fake, sandbox.path("/iot/lib/" + name))
    return sandbox


def test_reboot_restarts_with_the_selected_library(fake_libs):
    sb = fake_libs
    sb.write("/run/fake-plan.txt", "reboot-ex reboot poweroff\n")
    sb.start()
    assert sb.wait_exit(20) == 0
    starts = sb.read("/run/fake-starts.txt").split()
    assert starts == ["/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so",
                      "/iot/lib/libIotSvrEx.so"]


def test_host_starts_the_service_again_after_any_end(fake_libs):
    """As a device's init does: a crash, another exit status, an exit with 0 or
    a kill all start the service again; a power-off ends the host."""
    fake_libs.write("/run/fake-plan.txt", "exit:5 segv up-segv exit:0 proven-exit:1 poweroff\n")
    fake_libs.start(["--lib", "/iot/lib/libIotSvrEx.so"])
    assert fake_libs.wait_exit(30) == 0, fake_libs.output()[-2000:]
    assert fake_libs.read("/run/fake-starts.txt").split() == ["/iot/lib/libIotSvrEx.so"] + \
        ["/iot/lib/libIotSvr.so"] * 5
    out = fake_libs.output()
    assert "service ended with status 5, starting it again" in out
    assert "service ended by signal 11, starting it again" in out
    assert "service ended with status 0, starting it again" in out


SLOT_A, SLOT_B = "/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so"
HOST_STATE = "/iot/conf/iot-host.state"


def _on_trial(sb, plan, trial_seconds=None):
    """Slot A proved itself before; slot B is selected and on trial."""
    sb.write(HOST_STATE, "good=%s\ntrial=\nfailures=0\n" % SLOT_A)
    sb.write("/iot/conf/libiot.ini", SLOT_B)
    sb.write("/run/fake-plan.txt", plan + "\n")
    sb.start(["--trial-seconds", str(trial_seconds)] if trial_seconds else [])


def test_trial_ends_at_the_first_subscribed_session_not_at_start_up(fake_libs):
    sb = fake_libs
    # slot B starts up and crashes 0.5 s later, three times: back to slot A,
    # which then runs (and is started again after its own crash)
    _on_trial(sb, "up-segv up-segv up-segv proven-segv proven-hang")
    assert sb.wait_output(r"the host went back from %s to %s: 3 ends before its first subscribed "
                          r"session" % (SLOT_B, SLOT_A), 30), sb.output()[-3000:]
    assert sb.wait_for(lambda: len(sb.read("/run/fake-starts.txt").split()) == 5, 15)
    assert sb.read("/run/fake-starts.txt").split() == [SLOT_B] * 3 + [SLOT_A] * 2
    assert sb.read("/iot/conf/libiot.ini") == SLOT_A
    assert sb.read("/iot/conf/libiot.rollback") is not None
    assert "good=%s\n" % SLOT_A in sb.read(HOST_STATE)
    assert sb.running()


def test_trial_library_that_starts_up_but_never_reaches_the_broker(fake_libs):
    _on_trial(fake_libs, "up-hang proven-hang", trial_seconds=3)
    assert fake_libs.wait_output(r"went back from %s to %s: no subscribed session within 3 s"
                                 % (SLOT_B, SLOT_A), 30), fake_libs.output()[-3000:]
    assert fake_libs.wait_for(lambda: len(fake_libs.read("/run/fake-starts.txt").split()) == 2, 15)
    assert fake_libs.read("/iot/conf/libiot.ini") == SLOT_A


def test_trial_library_that_reaches_the_broker_is_kept_through_its_crashes(fake_libs):
    _on_trial(fake_libs, "segv proven-segv proven-segv poweroff", trial_seconds=30)
    assert fake_libs.wait_exit(30) == 0, fake_libs.output()[-3000:]
    # one crash before, two after it proved itself: still slot B, kept
    assert fake_libs.read("/run/fake-starts.txt").split() == [SLOT_B] * 4
    assert "%s reached the broker, kept" % SLOT_B in fake_libs.output()
    assert "good=%s\n" % SLOT_B in fake_libs.read(HOST_STATE)
    assert fake_libs.read("/iot/conf/libiot.ini") == SLOT_B
    assert fake_libs.read("/iot/conf/libiot.rollback") is None


def test_host_refuses_a_missing_root(build_dir, tmp_path):
    host = os.path.join(build_dir, "host", "iot-host")
    r = subprocess.run([host, "--root", str(tmp_path / "absent")], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 2
    assert "no such root" in r.stderr


def test_bare_root_from_a_shell(build_dir, tmp_path):
    """`iot-host --root $(mktemp -d)`: banner, hour file, crash log on SIGSEGV and a new
    start, SIGTERM ends it with status 0."""
    root = tmp_path / "bare"
    root.mkdir()
    host = os.path.join(build_dir, "host", "iot-host")
    out = tmp_path / "console.txt"
    with open(out, "wb") as f:
        # --parent: a killed test run (a time-out) takes the host and its service with it
        p = subprocess.Popen([host, "--root", str(root), "--parent", str(os.getpid())], stdout=f,
                             stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + 5
        hour = None
        while time.monotonic() < deadline and not hour:
            hour = list(root.glob("iot/log/[0-9]*/[0-9][0-9].log"))
            time.sleep(0.1)
        assert hour, "no hour log file within 5 s"
        assert "IoT Version:RK413.310T.v1.2.2.1.2023.11.21" in out.read_text(errors="replace")
        os.kill(p.pid, signal.SIGSEGV)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and \
                out.read_text(errors="replace").count("IoT Version:") < 2:
            time.sleep(0.1)
        console = out.read_text(errors="replace")
        assert "service ended with status 1, starting it again" in console, console[-2000:]
        assert console.count("IoT Version:") == 2
        seg = (root / "iot/log/iot_seg.txt").read_text()
        assert "--- sigsegv_handler ---entry---" in seg
        os.kill(p.pid, signal.SIGTERM)
        assert p.wait(10) == 0
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
