"""The cloud broker of the bench: mosquitto on a free loopback port.

Anonymous clients are refused; the password file, made with mosquitto_passwd,
holds the one user of the device's iot.ini. The broker logs to stderr, which is
kept in a file in the broker's own directory.
"""

import os
import signal
import socket
import subprocess
import tempfile

from bench.daemon import Daemon, listens


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DeadPort:
    """A loopback port where nobody listens, held while the object lives: a
    socket bound to it (without SO_REUSEADDR) that never listens, so connects
    are refused and no other process, a broker of a test beside this one,
    can take the port meanwhile (as it could take a port only found free)."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Broker(Daemon):
    """One mosquitto process; start() and stop() may be repeated (same port)."""

    def __init__(self, user, password, port=None, workdir=None, tls=None):
        self.user = user
        # tls: certificates (bench.firmware.TestCa) for a second listener that
        # speaks TLS, on a port of its own (tls_port)
        self.tls = tls
        self.tls_port = free_port() if tls else None
        self.password = password
        self._fixed_port = port is not None
        self.port = port or free_port()
        self._own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="iot-broker-")
        os.makedirs(self.dir, exist_ok=True)
        self.passwd_path = os.path.join(self.dir, "passwd")
        self.conf_path = os.path.join(self.dir, "mosquitto.conf")
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        self.proc = None
        self._write_files()

    def _write_files(self):
        if os.path.exists(self.passwd_path):
            os.unlink(self.passwd_path)
        subprocess.run(["mosquitto_passwd", "-b", "-c", self.passwd_path, self.user,
                        self.password], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # Run as root, mosquitto would switch to its own user before reading
        # the password file; it keeps the bench's user instead.
        os.chmod(self.passwd_path, 0o600)
        lines = [
            "listener %d 127.0.0.1" % self.port,
            "allow_anonymous false",
            "password_file %s" % self.passwd_path,
            "persistence false",
            "log_dest stderr",
            "log_type error",
            "log_type warning",
            "log_type notice",
            "log_type information",
            "log_type subscribe",
            "log_type unsubscribe",
            "connection_messages true",
            # Commands are interactive: a response must not wait for the
            # acknowledgement of the packet before it (Nagle's algorithm).
            "set_tcp_nodelay true",
        ]
        if self.tls:
            lines += ["listener %d 127.0.0.1" % self.tls_port,
                      "certfile %s" % self.tls.cert,
                      "keyfile %s" % self.tls.key]
        if os.geteuid() == 0:
            lines.append("user root")
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, timeout=10.0):
        if self.running():
            return self
        # A port chosen here was free when chosen; when another program took it
        # before mosquitto bound it, the first start moves to another one.
        for attempt in range(3):
            try:
                if self._spawn(["mosquitto", "-c", self.conf_path], self._listening,
                               "mosquitto", timeout):
                    self._fixed_port = True  # later starts keep the port the device knows
                    return self
                break
            except RuntimeError:
                if self._fixed_port or attempt == 2:
                    raise
                self.port = free_port()
                if self.tls:
                    self.tls_port = free_port()
                self._write_files()
        raise RuntimeError("mosquitto did not listen on %d:\n%s" % (self.port, self.log()))

    def _listening(self):
        # mosquitto itself: another program that took a port found free answers a connect too
        return port_open(self.port) and listens(self.proc.pid, self.port) and (
            not self.tls or (port_open(self.tls_port) and listens(self.proc.pid, self.tls_port)))

    def kill(self):
        """Ends the broker at once (as a crash would)."""
        if self.running():
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait(10)
        self.proc = None
