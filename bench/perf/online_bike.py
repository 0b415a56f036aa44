"""A whole bike brought up for the benchmarks: sandbox, modem simulator with its
GNSS receiver (parked, with a fix), the motion sensors (parked), the virtual
bike (parked, one battery), broker, a time server and a cloud client; the
service started and online (its four request topics subscribed).

Also what the benchmarks read from /proc beyond idle_cpu's readers: the
service's process (the host runs it in a child) and its memory.
"""

import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from bench.bike import BikeBench  # noqa: E402
from bench.cloud import CloudPeers  # noqa: E402
from bench.modem_sim import ModemSim  # noqa: E402
from bench.sandbox import Sandbox  # noqa: E402
from bench.sensors import SensorBench  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_cpu import children, proc_cpu, threads  # noqa: E402,F401


NTP_UNIX_OFFSET = 2208988800


class LoopbackTimeServer:
    """A minimal NTP server (mode 4, stratum 2) on a loopback address of its own,
    port 123: the benchmarks need the service's clock set (an unsynchronised
    service keeps asking every time server, which the figures would show) and
    other benches' chronyd may hold 127.0.0.1:123."""

    def __init__(self):
        self.sock = None
        for _ in range(20):
            addr = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 254),
                                     random.randint(1, 254))
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((addr, 123))
            except OSError:
                s.close()
                continue
            self.sock, self.addr = s, addr
            break
        if self.sock is None:
            raise RuntimeError("no loopback address free for a time server")
        self.sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                req, peer = self.sock.recvfrom(512)
            except OSError:
                continue
            if len(req) < 48 or (req[0] & 7) != 3:
                continue
            now = time.time() + NTP_UNIX_OFFSET
            stamp = struct.pack("!II", int(now), int((now % 1) * 2 ** 32))
            head = struct.pack("!BBbbII4s", (0 << 6) | (4 << 3) | 4, 2, 6, -20, 0, 0, b"BNCH")
            reply = head + stamp + req[40:48] + stamp + stamp
            try:
                self.sock.sendto(reply, peer)
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self.sock.close()


def subscribed(broker, imei):
    log = broker.log()
    return all(("%s 1 pt/ebike/devices/%s/%s/request/+" % (imei, imei, k)) in log
               for k in ("extra_data", "cmd", "ota", "battery"))


class OnlineBike:
    """Context manager: everything up and the session subscribed."""

    def __init__(self, build=None, batteries=1, riding=False, ini=None, timeout=90, sensing=True):
        self.build = build
        self.sensing = sensing
        self.batteries = batteries
        self.riding = riding
        self.ini = ini or {}
        self.timeout = timeout
        self.sb = self.modem = self.sensors = self.bike = self.cloud = self.clock = None
        self.imei = None

    def __enter__(self):
        self.sb = Sandbox(build=self.build, ini_overrides=self.ini)
        try:
            self.modem = ModemSim(self.sb).start()
            if self.sensing:
                self.modem.gnss.park()
                self.sensors = SensorBench(self.sb).start()
            else:  # the receiver on without a fix, no motion sensors
                self.modem.gnss.lose_fix()
            self.bike = BikeBench(self.sb, batteries=self.batteries, riding=self.riding).start()
            self.cloud = CloudPeers(self.sb, printer=None, ntp=False)
            self.clock = LoopbackTimeServer()
            self.sb.set_ini(**{"NtpServer%d" % i: self.clock.addr for i in range(1, 11)})
            self.sb.start()
            self.imei = self.modem.state.imei
            if not self.sb.wait_for(lambda: subscribed(self.cloud.broker, self.imei),
                                    timeout=self.timeout):
                raise RuntimeError("the session did not come up:\n" + self.sb.output()[-3000:])
            self.cloud.client.imei = self.imei
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for peer in (self.cloud, self.bike, self.sensors, self.modem):
            if peer:
                try:
                    peer.stop()
                except Exception:
                    pass
        if self.clock:
            self.clock.close()
        if self.sb:
            self.sb.close()
        return False

    def time_server(self):
        """Whether the service set its clock (an idle service without a time server
        keeps asking the ten servers)."""
        synced = any(e.get("action") == "set_clock" for e in self.sb.events())
        return "%s:123, clock %s" % (self.clock.addr, "set" if synced else "never set")

    def service_pid(self):
        return service_pid(self.sb.proc.pid)


# ---- /proc -------------------------------------------------------------------------------


def service_pid(host_pid, timeout=10.0):
    """The process below HOST_PID that has the service library loaded."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        todo = [host_pid]
        while todo:
            p = todo.pop()
            try:
                with open("/proc/%d/maps" % p) as f:
                    if "libIotSvr" in f.read():
                        return p
            except OSError:
                pass
            todo += children(p)
        time.sleep(0.1)
    raise RuntimeError("no process with the service library below pid %d" % host_pid)


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = (len(sorted_values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def table(headers, rows):
    """Rows as an aligned text table (first column left, the others right)."""
    cells = [[str(h) for h in headers]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    lines = []
    for n, r in enumerate(cells):
        lines.append("  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i])
                               for i, c in enumerate(r)))
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)
