"""A fleet of real bikes on one broker service (bench.fleet): every bike online with its own
identity, a request to all of them answered by each, and every bike back after the broker
restarts (mosquitto) or loses one of its three nodes (rabbitmq cluster behind haproxy); the
fleet view of the web console lists every bike and counts the answers.

The answers are read by the fleet's cloud client with the bench's own decoder; an echo's
answer is the echoed byte, written out here."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from bench.cluster import RABBIT_SERVER
from bench.fleet import Fleet, proc_tree
from bench.fleet_web import FleetWeb

BIKES = 5
ECHO = "5A"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _processes_gone(pids, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        left = [p for p in pids if os.path.exists("/proc/%d" % p)]
        if not left:
            return []
        time.sleep(0.2)
    return left


def _command_all(fleet, timeout=60.0):
    cmd = fleet.cloud.send("echo", [ECHO], list(fleet.imeis))
    fleet.cloud.wait_answered(cmd, timeout)
    with fleet.cloud.lock:
        return {imei: a[1] for imei, a in cmd.answered.items()}


@pytest.fixture
def fleet_factory(build_dir, tmp_path):
    made = []

    def make(broker):
        f = Fleet(BIKES, broker=broker, root=str(tmp_path / "fleet"), build=build_dir,
                  per_worker=3, spread=2.0, console_logs=True, ini={"TidyDataInterval": "5"})
        made.append(f)
        return f.start()

    yield made, make
    for f in made:
        f.close()


def _tree_of(fleet):
    pids = [w.proc.pid for w in fleet.workers]
    for p in list(fleet.pids.values()):
        pids += proc_tree(p)
    return pids


def test_mosquitto_fleet_online_answers_and_comes_back_after_a_restart(fleet_factory):
    made, make = fleet_factory
    fleet = make("mosquitto")
    assert len(fleet.workers) == 2  # 5 bikes, 3 a worker: the peers are not one process each
    assert fleet.wait_online(timeout=120), "online: %s" % sorted(fleet.online())
    assert len(set(fleet.imeis)) == BIKES
    answers = _command_all(fleet)
    assert answers == {imei: ECHO for imei in fleet.imeis}
    t0 = time.time()
    fleet.side.fault(2.0)
    back = fleet.recovery(t0, 120)
    assert back is not None, "after the restart only %s" % sorted(fleet.online())
    connects = [c for c in fleet.side.all_connects() if c >= t0]
    assert len(connects) >= BIKES  # each bike logged in again
    assert _command_all(fleet) == {imei: ECHO for imei in fleet.imeis}
    pids = _tree_of(fleet)
    fleet.close()
    made.remove(fleet)
    assert _processes_gone(pids) == []


def _web(web, method, path, body=None, host=None):
    c = http.client.HTTPConnection("127.0.0.1", web.port, timeout=10)
    headers = {"Host": host or "127.0.0.1:%d" % web.port}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    c.request(method, path, body=data, headers=headers)
    r = c.getresponse()
    out = r.status, json.loads(r.read() or b"null")
    c.close()
    return out


def _wait_answered(web, number, want, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        _s, st = _web(web, "GET", "/api/fleet")
        cmd = [c for c in st["commands"] if c["number"] == number][0]
        if cmd["answered"] >= want:
            return cmd
        time.sleep(0.2)
    return cmd


def test_fleet_view_lists_every_bike_and_counts_answers(fleet_factory):
    _made, make = fleet_factory
    fleet = make("mosquitto")
    web = FleetWeb(fleet).start()
    try:
        assert fleet.wait_online(timeout=120)
        status, st = _web(web, "GET", "/api/fleet")
        assert status == 200 and st["total"] == BIKES
        assert sorted(b["imei"] for b in st["bikes"]) == sorted(fleet.imeis)
        assert all(b["online"] for b in st["bikes"])
        one = fleet.imeis[2]
        status, r = _web(web, "POST", "/api/fleet/command",
                         {"what": "echo", "args": [ECHO], "bikes": [one]})
        assert status == 200 and r["targets"] == 1
        cmd = _wait_answered(web, r["number"], 1)
        assert (cmd["answered"], cmd["targets"], cmd["results"]) == (1, 1, {ECHO: 1})
        status, r = _web(web, "POST", "/api/fleet/command",
                         {"what": "light", "args": ["on"], "bikes": "all"})
        cmd = _wait_answered(web, r["number"], BIKES)
        assert (cmd["answered"], cmd["targets"]) == (BIKES, BIKES)
        assert len(cmd["round_trips"]) == BIKES and cmd["p50"] <= cmd["p99"] <= cmd["max"]
        # a bike outside the fleet, a request the console does not send, another page's Host
        assert _web(web, "POST", "/api/fleet/command",
                    {"what": "echo", "args": [ECHO], "bikes": ["861234560099999"]})[0] == 400
        assert _web(web, "POST", "/api/fleet/command",
                    {"what": "switch", "args": ["h", "1"], "bikes": "all"})[0] == 400
        assert _web(web, "GET", "/api/fleet", host="evil.example:80")[0] == 403
        # every bike's last record is seen by the cloud, with its position or cell
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            st = _web(web, "GET", "/api/fleet")[1]
            if all(b["last"] and b["position"] for b in st["bikes"]):
                break
            time.sleep(0.5)
        assert all(b["last"] and b["position"] for b in st["bikes"]), st["bikes"]
    finally:
        web.stop()


@pytest.mark.skipif(not (os.path.exists(RABBIT_SERVER) and shutil.which("haproxy")),
                    reason="rabbitmq-server and haproxy are installed by tools/setup.sh --fleet")
def test_cluster_fleet_comes_back_after_a_node_is_killed(fleet_factory):
    made, make = fleet_factory
    fleet = make("cluster")
    assert fleet.wait_online(timeout=120), "online: %s" % sorted(fleet.online())
    assert _command_all(fleet) == {imei: ECHO for imei in fleet.imeis}
    t0 = time.time()
    what = fleet.side.fault(0)
    assert "killed" in what
    assert fleet.side.cluster.node_alive().count(False) == 1
    back = fleet.recovery(t0, 150)
    assert back is not None, "after %s only %s" % (what, sorted(fleet.online()))
    # every bike answers through the two nodes left (haproxy keeps the one address)
    assert _command_all(fleet) == {imei: ECHO for imei in fleet.imeis}
    cluster = fleet.side.cluster
    pids = _tree_of(fleet) + [n.proc.pid for n in cluster.nodes if n.proc]
    pids += [cluster.proxy.proc.pid, cluster.epmd.proc.pid]
    fleet.close()
    made.remove(fleet)
    assert _processes_gone(pids) == []


def _run_fleet_then_signal(build_dir, tmp_path, sig, bikes, extra=(), servers=("mosquitto",),
                           online_timeout=120):
    """Runs `python3 -m bench fleet` until every bike is online, sends SIG and returns the
    pids of everything it had started (all must be gone) with their programs."""
    env = dict(os.environ, IOT_BUILD_DIR=build_dir, PYTHONPATH=REPO)
    proc = subprocess.Popen([sys.executable, "-m", "bench", "fleet", "--bikes", str(bikes),
                             "--per-worker", "1", "--spread", "0", "--root",
                             str(tmp_path / "fleet"), *extra], cwd=REPO, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen = []
    online = " %d of %d online" % (bikes, bikes)
    try:
        deadline = time.monotonic() + online_timeout
        for line in proc.stdout:
            seen.append(line)
            if online in line or time.monotonic() > deadline:
                break
        assert any(online in x for x in seen), "".join(seen)
        pids = [p for p in proc_tree(proc.pid) if p != proc.pid]
        exes = [_exe(p) for p in pids]
        assert len([e for e in exes if e.endswith("iot-host")]) >= bikes
        for server in servers:
            assert any(e.endswith(server) for e in exes), (server, exes)
        proc.send_signal(sig)
        proc.wait(60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    return pids, exes


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL],
                         ids=["term", "int", "hup", "kill"])
def test_fleet_command_leaves_no_process_when_stopped(build_dir, tmp_path, sig):
    """`python3 -m bench fleet` stopped by a signal (or killed outright): its workers, every
    iot-host and service, the broker and the time server end with it."""
    pids, _exes = _run_fleet_then_signal(build_dir, tmp_path, sig, 2)
    assert _processes_gone(pids, timeout=30) == []


@pytest.mark.skipif(not (os.path.exists(RABBIT_SERVER) and shutil.which("haproxy")),
                    reason="rabbitmq-server and haproxy are installed by tools/setup.sh --fleet")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["term", "kill"])
def test_cluster_fleet_command_leaves_no_process_when_stopped(build_dir, tmp_path, sig):
    """The same with the cluster: every node's VM (all three, also those started side by
    side), their port mapper and haproxy end with the fleet, even when it is killed."""
    pids, exes = _run_fleet_then_signal(build_dir, tmp_path, sig, 1, ("--broker", "cluster"),
                                        ("beam.smp", "epmd", "haproxy"), online_timeout=240)
    assert len([e for e in exes if e.endswith("beam.smp")]) == 3, exes
    left = _processes_gone(pids, timeout=30)
    for p in left:  # what the fleet left must not outlive the test either
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    assert left == []


def _exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return ""


@pytest.mark.skipif(not (shutil.which("nats-server") and shutil.which("haproxy")),
                    reason="nats-server and haproxy are installed by tools/setup.sh --fleet")
def test_cluster_moves_off_a_balancer_port_taken_meanwhile(tmp_path):
    """The balancer's port was only found free: another program (a fleet or CI checkout
    beside this one) listening there before haproxy binds it must not pass for haproxy."""
    import socket
    from bench.cluster import Cluster
    cluster = Cluster(str(tmp_path / "cluster"), "bike", "secret", kind="nats")
    taken = cluster.proxy.port
    other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        other.bind(("127.0.0.1", taken))
        other.listen(8)
        cluster.start(timeout=120)
        assert cluster.proxy.running()
        assert cluster.port == cluster.proxy.port != taken
        other.setblocking(False)
        try:
            while True:  # the start's own probes of the taken port
                other.accept()[0].close()
        except BlockingIOError:
            pass
        with socket.create_connection(("127.0.0.1", cluster.port), timeout=5):
            with pytest.raises(BlockingIOError):
                other.accept()[0].close()  # the bikes' address reached the other program
    finally:
        other.close()
        cluster.close()
