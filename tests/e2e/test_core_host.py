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
    assert sandbox.wait_exit(10) == 1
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
    # the hold comes before the signal set-up: SIGTERM still ends the service
    # (once started it is ignored), and no later start-up step ran
    assert not any("oom_adj" in e.get("cmd", "") for e in sandbox.events())
    sandbox.signal(signal.SIGTERM)
    assert sandbox.wait_exit(10) == 128 + signal.SIGTERM


def test_sigterm_ignored_once_started(sandbox):
    sandbox.start()
    assert sandbox.wait_for(lambda: any("oom_adj" in e.get("cmd", "")
                                        for e in sandbox.events()), 90)
    sandbox.signal(signal.SIGTERM)
    assert sandbox.wait_exit(2) is None
    assert sandbox.running()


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


def test_host_passes_other_exit_statuses(fake_libs):
    fake_libs.write("/run/fake-plan.txt", "exit:5\n")
    fake_libs.start(["--lib", "/iot/lib/libIotSvrEx.so"])
    assert fake_libs.wait_exit(10) == 5
    assert fake_libs.read("/run/fake-starts.txt").split() == ["/iot/lib/libIotSvrEx.so"]


def test_host_refuses_a_missing_root(build_dir, tmp_path):
    host = os.path.join(build_dir, "host", "iot-host")
    r = subprocess.run([host, "--root", str(tmp_path / "absent")], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 2
    assert "no such root" in r.stderr


def test_bare_root_from_a_shell(build_dir, tmp_path):
    """`iot-host --root $(mktemp -d)`: banner, hour file, crash log and status 1 on SIGSEGV."""
    root = tmp_path / "bare"
    root.mkdir()
    host = os.path.join(build_dir, "host", "iot-host")
    out = tmp_path / "console.txt"
    with open(out, "wb") as f:
        p = subprocess.Popen([host, "--root", str(root)], stdout=f, stderr=subprocess.STDOUT,
                             start_new_session=True)
    try:
        deadline = time.monotonic() + 5
        hour = None
        while time.monotonic() < deadline and not hour:
            hour = list(root.glob("iot/log/[0-9]*/[0-9][0-9].log"))
            time.sleep(0.1)
        assert hour, "no hour log file within 5 s"
        assert "IoT Version:RK413.310T.v1.2.2.1.2023.11.21" in out.read_text(errors="replace")
        os.kill(p.pid, signal.SIGSEGV)
        assert p.wait(10) == 1
        seg = (root / "iot/log/iot_seg.txt").read_text()
        assert "--- sigsegv_handler ---entry---" in seg
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
