"""The bench's time server: chronyd serving NTP on a free loopback port.

chronyd always runs with -x, so it never touches this machine's clock; it
serves its local time at stratum 10 to loopback clients only. Every file it
uses (configuration, pid file, drift file, log) lives in its own directory and
its command sockets are off, so several benches and the machine's own time
daemon run side by side.
"""

import os
import socket
import struct
import tempfile

from bench.daemon import Daemon

NTP_UNIX_OFFSET = 2208988800


def free_udp_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def query(host="127.0.0.1", port=123, timeout=1.0):
    """One client exchange; the server's transmit time (Unix seconds), or None
    without an answer from a synchronised server."""
    pkt = bytearray(48)
    pkt[0] = 0x1B  # version 3, mode 3
    pkt[40:48] = os.urandom(8)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.connect((host, port))
            s.send(bytes(pkt))
            data = s.recv(512)
        except OSError:
            return None
    if len(data) < 48 or (data[0] & 7) != 4 or data[0] >> 6 == 3 or not 1 <= data[1] <= 15:
        return None
    if data[24:32] != pkt[40:48]:
        return None
    secs = struct.unpack("!I", data[40:44])[0]
    return secs - NTP_UNIX_OFFSET


class NtpServer(Daemon):
    """One chronyd on 127.0.0.1:PORT (a free port unless one is given)."""

    def __init__(self, workdir=None, port=None):
        self._own_dir = workdir is None
        self._fixed_port = port is not None
        self.port = port or free_udp_port()
        self.dir = workdir or tempfile.mkdtemp(prefix="iot-ntp-")
        os.makedirs(self.dir, exist_ok=True)
        self.conf_path = os.path.join(self.dir, "chrony.conf")
        self.log_path = os.path.join(self.dir, "chronyd.log")
        self.proc = None

    @property
    def address(self):
        """The server as the device's NtpServerN setting names it."""
        return "127.0.0.1:%d" % self.port

    def _write_conf(self):
        with open(self.conf_path, "w") as f:
            f.write("\n".join([
                "local stratum 10",
                "allow 127.0.0.1",
                "bindaddress 127.0.0.1",
                "port %d" % self.port,
                "cmdport 0",
                "bindcmdaddress /",  # no Unix command socket in /run/chrony
                "pidfile %s" % os.path.join(self.dir, "chronyd.pid"),
                "driftfile %s" % os.path.join(self.dir, "drift"),
            ]) + "\n")

    def start(self, timeout=10.0):
        if self.running():
            return self
        # The port was free when it was chosen; another program may take it
        # before chronyd binds it, so a start that fails tries another one.
        for attempt in range(3):
            self._write_conf()
            try:
                # -x: never adjust the system clock; -d: stay in the foreground, log to stderr.
                if self._spawn(["chronyd", "-x", "-d", "-u", "root", "-f", self.conf_path],
                               lambda: query(port=self.port, timeout=0.3) is not None,
                               "chronyd", timeout, interval=0.1):
                    return self
            except RuntimeError:
                if self._fixed_port or attempt == 2:
                    raise
            if self._fixed_port:
                break
            self.port = free_udp_port()
        raise RuntimeError("chronyd did not answer on 127.0.0.1:%d:\n%s" % (self.port, self.log()))
