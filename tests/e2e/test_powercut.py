"""Power cuts: SIGKILL at random moments while the whole service rewrites its
settings (cloud commands and bus messages) and while it downloads (cloud) or
receives (bus) and installs a new library of itself, the service alone, the
host alone or both; after each cut the device starts again as it would at
power-on (iot-host started anew) and must run with complete files: the settings
as they were before or after a write, and a whole library, the old one or the
new one once the selector was switched."""

import os
import random
import re
import signal
import struct
import subprocess
import time

import pytest

from bench.firmware import NEXT_LIBRARY, FirmwareServers, next_library
from bench.update_node import UpdateNode, image_of
from bench.vehicle import codec
from bench.vehicle.codec import Frame

from tests.e2e.fixtures_cloud import subscribed

SLOT_A, SLOT_B = "/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so"
BASE_LIBRARY = "libIotSvr.so"
SETTINGS = "/iot/conf/iot.ini"
HOST_STATE = "/iot/conf/iot-host.state"
RATE = 8000000  # download bytes a second: the 8 MB library takes about a second


def _file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _proc_state(pid):
    """(state letter, parent pid) of a process, or None when there is none."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    return fields[0], int(fields[1])


def _alive(pid):
    st = _proc_state(pid)
    return st is not None and st[0] != "Z"


def _service_pids(host_pid):
    """The live processes whose parent is HOST_PID (the service the host started)."""
    found = []
    for name in os.listdir("/proc"):
        st = _proc_state(name) if name.isdigit() else None
        if st and st[1] == host_pid and st[0] != "Z":
            found.append(int(name))
    return found


def _temporaries(sandbox, device_dir, prefix):
    d = sandbox.path(device_dir)
    return [n for n in os.listdir(d) if n.startswith(prefix)]


class Device:
    """The sandbox's iot-host seen as the module: powered on, cut, on again."""

    def __init__(self, sandbox, cloud=None, imei=None):
        self.sb = sandbox
        self.cloud = cloud
        self.imei = imei

    def power_on(self):
        """Starts iot-host; returns the console offset where this start begins."""
        offset = len(self.sb.output())
        self.sb.start()
        return offset

    def wait_online(self, since_broker, what):
        ok = self.sb.wait_for(lambda: subscribed(self.cloud.broker, self.imei, since_broker),
                              timeout=90)
        assert ok, "%s: the service did not come back online:\n%s" % (
            what, self.sb.output()[-4000:])

    def cut(self):
        """A power cut: SIGKILL to the host and the service at once."""
        self.sb.stop()

    def kill_service(self, pids=None):
        """SIGKILL to the service process alone (PIDS: as found before); returns
        once it is dead (the host then sees it end)."""
        pids = pids or _service_pids(self.sb.proc.pid)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        assert self.sb.wait_for(lambda: not [p for p in pids if _alive(p)], timeout=10)

    def kill_host(self, children=None):
        """SIGKILL to iot-host alone; its service (CHILDREN: as found before) must
        not outlive it."""
        host = self.sb.proc.pid
        children = children or _service_pids(host)
        os.kill(host, signal.SIGKILL)
        self.sb.wait_exit(10)
        gone = self.sb.wait_for(lambda: not [p for p in children if _alive(p)], timeout=10)
        assert gone, "the service outlived its host: %s" % children
        self.sb.stop()  # the reader thread; nothing is left to kill


# ---------------------------------------------------------------------------
# Settings

def _setting_lines(text):
    """The file's lines with the values of the three written keys taken out."""
    out, values = [], {}
    for line in text.split("\n"):
        key = line.split("=", 1)[0]
        if key in ("ReportingInterval", "TidyDataInterval", "OrderNumber"):
            values[key] = line.split("=", 1)[1]
            line = key + "="
        out.append(line)
    return out, values


def test_settings_survive_power_cuts_of_the_whole_service(sandbox, cloud, bike_bench,
                                                          start_online):
    bench = bike_bench()
    imei = start_online()
    device = Device(sandbox, cloud, imei)
    start_text = sandbox.read(SETTINGS)
    frame_lines, start_values = _setting_lines(start_text)
    assert set(start_values) == {"ReportingInterval", "TidyDataInterval", "OrderNumber"}
    allowed = {k: {v} for k, v in start_values.items()}
    rng = random.Random(1707)
    rounds, cut_while_writing, n = 10, 0, 0
    outcomes = {"old": 0, "new": 0}
    for rnd in range(rounds):
        what = "cut %d" % rnd
        before = sandbox.read(SETTINGS)
        # a burst of rewrites through both roads, cut at a random moment
        cut_after = rng.uniform(0.05, 1.5)
        t0 = time.monotonic()
        while time.monotonic() - t0 < cut_after:
            n += 1
            report, tidy, order = 1000 + n, 2000 + n, "PC-%d" % n
            allowed["ReportingInterval"].add(str(report))
            allowed["TidyDataInterval"].add(str(tidy))
            allowed["OrderNumber"].add(order)
            cloud.client.send_command(1002, struct.pack("<H", report))
            bench.lock.device_sends(codec.DISPLAY, 0xF428, struct.pack("<H", report + 30000))
            allowed["ReportingInterval"].add(str(report + 30000))
            bench.lock.device_sends(codec.DISPLAY, 0xF429, struct.pack("<H", tidy))
            bench.lock.device_sends(codec.DISPLAY, 0x0158, order.encode())
            time.sleep(0.02)
        device.cut()
        after = sandbox.read(SETTINGS)
        lines, values = _setting_lines(after)
        assert lines == frame_lines and after.endswith("\n"), "%s: torn file:\n%s" % (what, after)
        for k, v in values.items():
            assert v in allowed[k], "%s: %s=%s was never sent" % (what, k, v)
        copy = sandbox.read(SETTINGS + ".bak")
        assert copy is not None and _setting_lines(copy)[0] == frame_lines, \
            "%s: torn last good copy:\n%s" % (what, copy)
        assert len(_temporaries(sandbox, "/iot/conf", ".iot.ini")) <= 1, what
        outcomes["new" if after != before else "old"] += 1
        cut_while_writing += 1 if copy != after else 0

        # power on: the service runs with what the file holds
        since = len(cloud.broker.log())
        device.power_on()
        device.wait_online(since, what)
        assert not _temporaries(sandbox, "/iot/conf", ".iot.ini"), what
        t = time.monotonic()
        number = lambda d: str(struct.unpack("<H", d)[0])  # noqa: E731
        for msg_id, key, decode in ((0xF428, "ReportingInterval", number),
                                    (0xF429, "TidyDataInterval", number),
                                    (0x0158, "OrderNumber", lambda d: d.decode())):
            bench.lock.device_sends(codec.DISPLAY, msg_id)
            f = bench.lock.wait_frame(msg_id, timeout=10, since=t, target=codec.DISPLAY)
            assert f is not None, "%s: no answer to the %s query" % (what, key)
            assert decode(bytes(f.data)) == values[key], (what, key)
        assert sandbox.read(SETTINGS) == after, "%s: the start changed the settings" % what
        assert sandbox.read(SETTINGS + ".bak") == after, "%s: the copy was not brought up" % what
    print("settings power cuts of the whole service: %d of %d files whole (%d changed by the burst "
          "that was cut, %d unchanged; %d with the last good copy one write behind), %d rewrites "
          "sent on each of the cloud, bus interval and bus text roads"
          % (rounds, rounds, outcomes["new"], outcomes["old"], cut_while_writing, n))


# ---------------------------------------------------------------------------
# Self-update

@pytest.fixture
def libraries(sandbox, build_dir):
    base = os.path.join(build_dir, BASE_LIBRARY)
    servers = FirmwareServers(sandbox.path("/run/firmware"), [next_library(build_dir), base])
    yield servers
    servers.stop()


def _banner_is_next(text):
    versions = re.findall(r"IoT Version:(\S+)", text)
    assert versions, text[-3000:]
    return versions[-1].endswith("bench-next")


def _selected(sandbox):
    sel = sandbox.read("/iot/conf/libiot.ini")
    return sel.strip() if sel else SLOT_A


def _assert_whole_libraries(sandbox, complete, what):
    """Both slots hold a whole library; at most the cut download's temporary beside them."""
    for slot in (SLOT_A, SLOT_B):
        assert _file(sandbox.path(slot)) in complete, "%s: %s is not a whole library" % (what, slot)
    assert len(_temporaries(sandbox, "/iot/lib", ".libIotSvr")) <= 1, what


def _update_cuts(sandbox, cloud, start_online, libraries, kill):
    imei = start_online()
    device = Device(sandbox, cloud, imei)
    base = _file(os.path.join(sandbox.build, BASE_LIBRARY))
    nxt = _file(next_library(sandbox.build))
    # What each slot may hold: the library it held before, or a whole new one.
    complete = {base, nxt, _file(sandbox.path(SLOT_A)), _file(sandbox.path(SLOT_B))}
    rng = random.Random(4242 if kill == "service" else 2424)
    rounds = 10
    outcomes = {"old": 0, "new": 0, "old, went back": 0}
    phases = {"downloading": 0, "switched": 0, "before or after the download": 0}
    for rnd in range(rounds):
        what = "cut %d" % rnd
        running = _selected(sandbox)
        old_bytes = _file(sandbox.path(running))
        new_name = BASE_LIBRARY if old_bytes == nxt else NEXT_LIBRARY
        new_bytes = base if new_name == BASE_LIBRARY else nxt
        # half of the cuts during the download (about a second at the link's
        # rate) and the install, half around the switch, the restart and the
        # new library's trial start
        delay = rng.uniform(0.0, 1.3) if rnd % 2 == 0 else rng.uniform(1.0, 6.0)
        offset = len(sandbox.output())
        cloud.client.send_ota(6, libraries.nginx.url(new_name) + "?rate=%d" % RATE)
        time.sleep(delay)
        # where the cut lands: the download under way, the selector switched, or neither
        if _temporaries(sandbox, "/iot/lib", ".libIotSvr"):
            phases["downloading"] += 1
        elif _selected(sandbox) != running:
            phases["switched"] += 1
        else:
            phases["before or after the download"] += 1
        if kill == "service":
            device.kill_service()
            selected_at_cut = _selected(sandbox)
            # the host starts a killed service again itself
            if sandbox.wait_exit(3) is not None:
                sandbox.stop()
        else:
            device.kill_host()
            selected_at_cut = _selected(sandbox)
        _assert_whole_libraries(sandbox, complete, what)

        since = len(cloud.broker.log())
        if not sandbox.running():
            offset = device.power_on()
        m = sandbox.wait_output(r"Runing lib:(\S+),nt", 60, start=offset)
        assert m, "%s: no library started:\n%s" % (what, sandbox.output()[-3000:])
        device.wait_online(since, what)
        # the last start is the one that runs now
        starts = re.findall(r"Runing lib:(\S+),nt", sandbox.output()[offset:])
        loaded = starts[-1]
        loaded_bytes = _file(sandbox.path(loaded))
        assert loaded_bytes in (old_bytes, new_bytes), "%s: %s runs something else" % (what, loaded)
        assert _banner_is_next(sandbox.output()[offset:]) == (loaded_bytes == nxt), what
        assert loaded == _selected(sandbox), "%s: the selector names another library" % what
        assert not _temporaries(sandbox, "/iot/lib", ".libIotSvr"), \
            "%s: an unfinished download stayed in /iot/lib" % what
        went_back = "went back from" in sandbox.output()[offset:]
        if not went_back:
            assert loaded == selected_at_cut, "%s: the selector at the cut named %s" % (
                what, selected_at_cut)
        if loaded_bytes == new_bytes and old_bytes != new_bytes:
            outcomes["new"] += 1
        else:
            outcomes["old, went back" if went_back else "old"] += 1
        complete.add(new_bytes)
        assert cloud.client.command(1001, b"\x5a", timeout=20) is not None, \
            "%s: the library that runs does not answer" % what
    print("self-update, SIGKILL of the %s: %d cuts (%s); the library that ran: %s" % (
        kill, rounds, ", ".join("%s %d" % kv for kv in phases.items()),
        ", ".join("%s %d" % kv for kv in outcomes.items())))
    return outcomes


def test_self_update_survives_kills_of_the_service(sandbox, cloud, start_online, libraries):
    _update_cuts(sandbox, cloud, start_online, libraries, "service")


def test_self_update_survives_kills_of_the_host(sandbox, cloud, start_online, libraries):
    _update_cuts(sandbox, cloud, start_online, libraries, "host")


def test_bus_self_update_survives_cuts_during_the_install(sandbox, bike, build_dir):
    """The bus road keeps the image in memory until its verify command, then
    checks, writes and selects it: the cuts land in that step. The image is the
    small stand-in library (a transfer of the real one at the line's pace takes
    a minute), which ends at each start: once selected, the host must go back
    to the library that ran before, and that one runs."""
    device = Device(sandbox)
    # the host knows which library started up: the one to go back to
    assert sandbox.wait_for(lambda: "good=/iot/lib/" in sandbox.read(HOST_STATE, ""), 90), \
        sandbox.output()[-3000:]
    stand_in = sandbox.path("/run/stand-in.so")
    subprocess.run(["strip", "--strip-unneeded", "-o", stand_in,
                    os.path.join(build_dir, "tests", "libfake_service.so")], check=True)
    new_bytes = _file(stand_in)
    complete = {new_bytes, _file(sandbox.path(SLOT_A)), _file(sandbox.path(SLOT_B))}
    rng = random.Random(77)
    rounds = 6
    outcomes = {"cut before the write": 0, "during the write": 0,
                "written, not yet selected": 0, "selected (the host went back)": 0}
    for rnd in range(rounds):
        kill = ("service", "host")[rnd % 2]
        what = "cut %d (%s)" % (rnd, kill)
        running = _selected(sandbox)
        old_bytes = _file(sandbox.path(running))
        assert old_bytes != new_bytes
        node = UpdateNode(bike.lock)
        assert node.transfer(image_of(new_bytes), verify=False) is None
        inodes = [os.stat(sandbox.path(slot)).st_ino for slot in (SLOT_A, SLOT_B)]
        service = _service_pids(sandbox.proc.pid)
        lib_dir = sandbox.path("/iot/lib")
        bike.lock.send(Frame(codec.SERVICE, codec.APP, 0x0007, b"\x10"))  # verify and install
        # the install of the small image takes a few milliseconds: two cuts as
        # soon as its temporary file shows, two at random within a few
        # milliseconds, two later
        if rnd < 2:
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and \
                    not any(n.startswith(".libIotSvr") for n in os.listdir(lib_dir)):
                time.sleep(0)  # the install lasts a few milliseconds: no longer pauses
        else:
            time.sleep(rng.uniform(0.0, 0.004 if rnd < 4 else 0.08))
        if kill == "service":
            device.kill_service(service)
        else:
            device.kill_host(service)
        selected_at_cut = _selected(sandbox)
        if kill == "host":
            assert sandbox.wait_exit(5) is not None, "%s: the host did not end" % what
        # a killed service is started again by its host: the power goes off all the same
        sandbox.stop()
        _assert_whole_libraries(sandbox, complete, what)
        cut_in_write = len(_temporaries(sandbox, "/iot/lib", ".libIotSvr"))
        written = inodes != [os.stat(sandbox.path(slot)).st_ino for slot in (SLOT_A, SLOT_B)]

        offset = device.power_on()
        m = sandbox.wait_output(r"Runing lib:(\S+),nt", 60, start=offset)
        assert m, "%s: no library started:\n%s" % (what, sandbox.output()[offset:][-3000:])
        back = "went back from %s to %s" % (selected_at_cut, running)
        went_back = back in sandbox.output()[offset:]
        if selected_at_cut != running:
            assert _file(sandbox.path(selected_at_cut)) == new_bytes, what
            assert went_back, "%s: the host did not go back:\n%s" % (what, sandbox.output()[-3000:])
            outcomes["selected (the host went back)"] += 1
        elif cut_in_write:
            outcomes["during the write"] += 1
        elif written:
            outcomes["written, not yet selected"] += 1
        else:
            outcomes["cut before the write"] += 1
        assert m.group(1) == running, what
        # it runs: it answers on the bus
        t = time.monotonic()
        f = None
        while f is None and time.monotonic() - t < 60:
            bike.lock.device_sends(codec.DISPLAY, 0xF428)
            f = bike.lock.wait_frame(0xF428, timeout=2, since=t, target=codec.DISPLAY)
        assert f is not None, "%s: the library that runs does not answer:\n%s" % (
            what, sandbox.output()[-3000:])
        assert not _temporaries(sandbox, "/iot/lib", ".libIotSvr"), what
    print("bus self-update cut during the install: %d cuts, %s" % (
        rounds, ", ".join("%s %d" % kv for kv in outcomes.items())))
