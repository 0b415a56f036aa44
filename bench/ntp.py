"""The bench's time server: chronyd serving NTP on 127.0.0.1 port 123.

chronyd always runs with -x, so it never touches this machine's clock; it
serves its local time at stratum 10 to loopback clients only.
"""

import os
import socket
import struct
import subprocess
import tempfile

from bench.daemon import Daemon

NTP_PORT = 123
NTP_UNIX_OFFSET = 2208988800


def other_chronyd():
    """Pids of chronyd processes this bench did not start."""
    try:
        out = subprocess.run(["pgrep", "-x", "chronyd"], capture_output=True, text=True).stdout
    except OSError:
        return []
    return [int(p) for p in out.split()]


def query(host="127.0.0.1", port=NTP_PORT, timeout=1.0):
    """One client exchange; the server's transmit time (Unix seconds) or None."""
    pkt = bytearray(48)
    pkt[0] = 0x1B  # version 3, mode 3
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(bytes(pkt), (host, port))
            data, _ = s.recvfrom(512)
        except OSError:
            return None
    if len(data) < 48 or (data[0] & 7) not in (4, 5):
        return None
    secs = struct.unpack("!I", data[40:44])[0]
    return secs - NTP_UNIX_OFFSET


class NtpServer(Daemon):
    def __init__(self, workdir=None):
        self._own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="iot-ntp-")
        os.makedirs(self.dir, exist_ok=True)
        self.conf_path = os.path.join(self.dir, "chrony.conf")
        self.log_path = os.path.join(self.dir, "chronyd.log")
        self.proc = None
        with open(self.conf_path, "w") as f:
            f.write("\n".join([
                "local stratum 10",
                "allow 127.0.0.1",
                "bindaddress 127.0.0.1",
                "port %d" % NTP_PORT,
                "cmdport 0",
                "pidfile %s" % os.path.join(self.dir, "chronyd.pid"),
                "driftfile %s" % os.path.join(self.dir, "drift"),
            ]) + "\n")

    def start(self, timeout=10.0):
        if self.running():
            return self
        others = other_chronyd()
        if others:
            raise RuntimeError("another chronyd runs (pid %s); not starting a second one" %
                               ", ".join(map(str, others)))
        # -x: never adjust the system clock; -d: stay in the foreground, log to stderr.
        if self._spawn(["chronyd", "-x", "-d", "-u", "root", "-f", self.conf_path],
                       lambda: query(timeout=0.3) is not None, "chronyd", timeout, interval=0.1):
            return self
        raise RuntimeError("chronyd did not answer on 127.0.0.1:%d:\n%s" % (NTP_PORT, self.log()))
