"""A fleet of real bikes on one broker service (bench.fleet): every bike online with its own
identity, a request to all of them answered by each, and every bike back after the broker
restarts (mosquitto) or loses one of its three nodes (nats cluster behind haproxy).

The answers are read by the fleet's cloud client with the bench's own decoder; an echo's
answer is the echoed byte, written out here."""

import os
import shutil
import time

import pytest

from bench.fleet import Fleet, proc_tree

BIKES = 5
ECHO = "5A"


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
                  per_worker=3, spread=2.0, console_logs=True)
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


@pytest.mark.skipif(not (shutil.which("nats-server") and shutil.which("haproxy")),
                    reason="nats-server and haproxy are installed by tools/setup.sh --fleet")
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
    pids = _tree_of(fleet) + [n.proc.pid for n in fleet.side.cluster.nodes if n.proc]
    pids.append(fleet.side.cluster.proxy.proc.pid)
    fleet.close()
    made.remove(fleet)
    assert _processes_gone(pids) == []
