"""A device root in a temporary directory and the iot-host process running on it."""

import configparser
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from bench.pty import PtyLine

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_INI = os.path.join(HERE, "data", "iot.ini")
REPO = os.path.dirname(HERE)

DIRS = ("iot/conf", "iot/log", "iot/lib", "run", "dev", "media/ram", "etc", "proc",
        "sys", "tmp", "sdcard")
# sysfs nodes of the board that the service writes, with their value at power-on
NODES = {"sys/bus/platform/drivers/ledctrl/net_led": "0",
         "sys/bus/platform/drivers/ledctrl/gps_led": "0"}


def build_dir():
    """The CMake build directory holding iot-host and the two libraries."""
    d = os.environ.get("IOT_BUILD_DIR") or os.path.join(REPO, "build")
    return os.path.abspath(d)


def read_ini(path):
    """Key/value pairs of the IotCfg section, keys as spelled in the file."""
    cp = configparser.ConfigParser(interpolation=None, inline_comment_prefixes=("#", ";"))
    cp.optionxform = str
    cp.read(path)
    return dict(cp["IotCfg"]) if cp.has_section("IotCfg") else {}


def write_ini(path, values):
    lines = ["[IotCfg]"] + ["%s=%s" % (k, v) for k, v in values.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o600)


class Sandbox:
    """One simulated device: its root directory, serial lines and the service."""

    # console output kept in memory (the newest part); a fleet keeps less per bike
    max_output = 64 * 1024 * 1024

    def __init__(self, root=None, ini_overrides=None, build=None, lib_dir=None):
        self._own_root = root is None
        self.root = os.path.abspath(root or tempfile.mkdtemp(prefix="iot-bench-"))
        self.build = build or build_dir()
        for d in DIRS:
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for node, value in NODES.items():
            if not os.path.exists(os.path.join(self.root, node)):
                self.write("/" + node, value)
        values = read_ini(SAMPLE_INI)
        # the sample's public time servers: loopback on the bench (no traffic off the machine)
        values.update({k: "127.0.0.1" for k in values if k.startswith("NtpServer")})
        values.update({k: str(v) for k, v in (ini_overrides or {}).items()})
        self.ini_values = values
        write_ini(self.path("/iot/conf/iot.ini"), values)
        # LIB_DIR: where the two libraries come from (default the build directory)
        for name in ("libIotSvr.so", "libIotSvrEx.so"):
            src = os.path.join(lib_dir or self.build, name)
            if os.path.exists(src):
                shutil.copy2(src, self.path("/iot/lib/" + name))
        self.lines = {}
        self.proc = None
        self._out = bytearray()
        self._out_lock = threading.Lock()
        self._reader = None
        self.starts = 0

    # -- files ---------------------------------------------------------------
    def path(self, device_path):
        return os.path.join(self.root, device_path.lstrip("/"))

    def write(self, device_path, content, mode="w"):
        p = self.path(device_path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, mode) as f:
            f.write(content)

    def read(self, device_path, default=None):
        try:
            with open(self.path(device_path), "r", errors="replace") as f:
                return f.read()
        except OSError:
            return default

    def set_ini(self, **values):
        """Changes settings before start (or for the next start)."""
        self.ini_values.update({k: str(v) for k, v in values.items()})
        write_ini(self.path("/iot/conf/iot.ini"), self.ini_values)

    def ini(self):
        return read_ini(self.path("/iot/conf/iot.ini"))

    def events(self):
        """The platform actions the service recorded, oldest first."""
        out = []
        text = self.read("/run/platform-events.jsonl", "")
        for line in text.splitlines():
            line = line.strip()
            if line:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    out.append({"action": "unparsable", "line": line})
        return out

    def log_files(self):
        base = self.path("/iot/log")
        found = []
        for day in sorted(os.listdir(base)) if os.path.isdir(base) else []:
            dp = os.path.join(base, day)
            if os.path.isdir(dp):
                found += [os.path.join(dp, h) for h in sorted(os.listdir(dp))]
        return found

    def log_text(self):
        parts = []
        for p in self.log_files():
            with open(p, "r", errors="replace") as f:
                parts.append(f.read())
        return "".join(parts)

    # -- serial lines --------------------------------------------------------
    def add_pty(self, device_path):
        line = PtyLine(self.path(device_path))
        self.lines[device_path] = line
        return line

    # -- the service ---------------------------------------------------------
    def host_binary(self):
        return os.path.join(self.build, "host", "iot-host")

    host_with_parent = True

    def start(self, extra_args=(), env=None):
        if self.proc and self.proc.poll() is None:
            raise RuntimeError("service already running")
        e = dict(os.environ)
        e.update(env or {})
        e["IOT_ROOT"] = self.root
        # iot-host ends when this process ends, even killed (and its service with it)
        parent = ["--parent", str(os.getpid())] if self.host_with_parent else []
        self.proc = subprocess.Popen([self.host_binary(), "--root", self.root, *parent, *extra_args],
                                     cwd=self.root, env=e, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.starts += 1
        self._reader = threading.Thread(target=self._pump, args=(self.proc,), daemon=True)
        self._reader.start()
        return self.proc

    def _pump(self, proc):
        while True:
            chunk = proc.stdout.read1(65536) if hasattr(proc.stdout, "read1") else proc.stdout.read(1)
            if not chunk:
                break
            with self._out_lock:
                self._out += chunk
                if len(self._out) > self.max_output:  # keep the newest part only
                    del self._out[: len(self._out) - self.max_output // 2]

    def output(self):
        with self._out_lock:
            return self._out.decode("utf-8", "replace")

    def wait_output(self, pattern, timeout=10.0, start=0):
        """Waits until the console output (from offset START) matches PATTERN."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.output(), start)
            if m:
                return m
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)

    def wait_for(self, predicate, timeout=10.0, interval=0.1):
        deadline = time.monotonic() + timeout
        while True:
            v = predicate()
            if v:
                return v
            if time.monotonic() > deadline:
                return v
            time.sleep(interval)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        if self.running():
            os.kill(self.proc.pid, sig)

    def wait_exit(self, timeout=10.0):
        """The host's exit status once it ended (None if it runs past TIMEOUT);
        what it wrote last is in output() by then: the reader is given time to
        reach the end of the console stream, which may still hold the last lines."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        if self._reader:
            self._reader.join(5)
        return rc

    def stop(self):
        """Ends the host and its service at once (SIGKILL: a power cut)."""
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait(10)
        if self._reader:
            self._reader.join(2)

    def close(self, keep=False):
        self.stop()
        for line in self.lines.values():
            line.close()
        self.lines.clear()
        if self._own_root and not keep:
            shutil.rmtree(self.root, ignore_errors=True)
