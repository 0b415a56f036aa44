"""Nothing `bench up` starts outlives it, however it ends, and its ptys are its own."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from bench.sandbox import REPO
from tests.e2e.bench_up import BenchUp

START = r"iot-host started \(pid (\d+)\)"


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def processes_of(root):
    """Processes (not this one) whose command line or working directory names ROOT."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % d)
        except OSError:
            cwd = ""  # another mount namespace may not show it; the command line still counts
        if (root in cmd or cwd.startswith(root)) and alive(int(d)):
            found.append("%s %s" % (d, cmd))
    return found


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred() and time.monotonic() < deadline:
        time.sleep(0.1)
    return pred()


def up(tmp_path, name="root"):
    root = str(tmp_path / name)
    b = BenchUp(root)
    line = b.wait_line(START, 60)
    assert line, b.text()
    host = int(re.search(START, line).group(1))
    assert wait_until(lambda: children(host), 20), "the host started no service\n" + b.text()
    return b, root, host, children(host)[0]


# (how bench up is ended, the signal sent to it; None: its output pipe is closed)
ENDINGS = [("interrupted", signal.SIGINT), ("hung up", signal.SIGHUP),
           ("terminated", signal.SIGTERM), ("killed", signal.SIGKILL), ("pipe broken", None)]


@pytest.mark.parametrize("how,sig", ENDINGS, ids=[e[0].replace(" ", "_") for e in ENDINGS])
def test_nothing_outlives_bench_up(build_dir, tmp_path, how, sig):
    b, root, host, service = up(tmp_path)
    assert processes_of(root), "no process of the bench found to watch"
    if sig is None:
        b.proc.stdout.close()  # the reader of its output is gone
    else:
        os.kill(b.proc.pid, sig)
    try:
        b.proc.wait(60)
    except Exception:
        b.proc.kill()
        pytest.fail("bench up did not end when %s" % how)
    gone = wait_until(lambda: not alive(host) and not alive(service) and not processes_of(root), 20)
    left = processes_of(root)
    for p in (host, service):
        if alive(p):
            os.kill(p, signal.SIGKILL)
    assert gone, "left running after bench up was %s: host %s, service %s, %s" % (
        how, alive(host), alive(service), left)


def pts_of(pid, link):
    """The device of the pty that LINK names, as process PID sees it (its mount namespace)."""
    target = os.readlink(link)
    st = os.stat("/proc/%d/root%s" % (pid, target))
    return st.st_dev, st.st_rdev


def test_a_bench_cannot_reach_another_benchs_ptys(build_dir, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("a private devpts needs root; bench up falls back to the machine's ptys")
    a, root_a, host_a, _ = up(tmp_path, "a")
    b, root_b, host_b, _ = up(tmp_path, "b")
    try:
        for line in ("/dev/ttyHSL1", "/dev/ttyHSL2", "/dev/smd7"):
            own_b = pts_of(host_b, root_b + line)
            # B's link names a pty number; from A (and from this test) that name is another pty
            as_a = pts_of(host_a, root_b + line) if os.path.exists(
                "/proc/%d/root%s" % (host_a, os.readlink(root_b + line))) else None
            as_here = pts_of(os.getpid(), root_b + line) if os.path.exists(
                os.readlink(root_b + line)) else None
            assert own_b != as_a and own_b != as_here, line
            assert pts_of(host_a, root_a + line)[0] != own_b[0], "A and B share a devpts instance"
    finally:
        for x in (a, b):
            x.proc.send_signal(signal.SIGINT)
        for x in (a, b):
            x.proc.wait(60)


# Tests run in a pytest of their own, killed (as a ctest time-out kills it) once the host runs:
# what they started must not outlive them.
KILLED_MID_TEST = ["tests/e2e/test_core_host.py::test_bare_root_from_a_shell",
                   "tests/e2e/test_modem_link.py::test_dropped_call_is_redialled_within_8s"]


@pytest.mark.parametrize("test_id", KILLED_MID_TEST, ids=[t.split("::")[1] for t in KILLED_MID_TEST])
def test_nothing_outlives_a_killed_pytest(build_dir, tmp_path, test_id):
    # short: the modem socket's path in the inner test's sandbox must fit a UNIX address
    base = tempfile.mkdtemp(prefix="iotk-")
    env = dict(os.environ, PYTHONPATH=REPO, IOT_BUILD_DIR=build_dir)
    log_path = str(tmp_path / "killed.log")
    with open(log_path, "wb") as log:
        p = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                              "--basetemp=" + base, test_id], cwd=REPO, env=env,
                             stdout=log, stderr=subprocess.STDOUT)
    host = os.path.join(build_dir, "host", "iot-host")

    def hosts():
        return [x for x in processes_of(base) if host in x]
    try:
        assert wait_until(hosts, 60), "the test started no iot-host under %s:\n%s" % (
            base, open(log_path, errors="replace").read()[-3000:])
    finally:
        p.kill()
        p.wait(10)
    gone = wait_until(lambda: not processes_of(base), 20)
    left = processes_of(base)
    for x in left:
        try:
            os.kill(int(x.split()[0]), signal.SIGKILL)
        except OSError:
            pass
    shutil.rmtree(base, ignore_errors=True)
    assert gone, "left running after its pytest was killed: %s" % left


def test_a_broker_moves_off_a_port_taken_after_it_was_found_free():
    """A port found free can be taken by another program (a broker of a test beside this one)
    before mosquitto binds it; its answer to a connect must not pass for mosquitto's."""
    import socket
    from bench.broker import Broker
    broker = Broker("bike", "secret")
    taken = broker.port
    other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        other.bind(("127.0.0.1", taken))
        other.listen(8)
        broker.start()
        assert broker.running() and broker.port != taken
    finally:
        other.close()
        broker.close()
