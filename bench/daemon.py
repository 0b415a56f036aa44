"""A helper program the bench runs in a working directory of its own (broker, time server)."""

import os
import shutil
import subprocess
import threading
import time

_SETPRIV = shutil.which("setpriv")


def with_parent(argv):
    """ARGV run so that it is killed when the bench ends, even killed itself (setpriv
    --pdeathsig). The signal follows the starting thread: only a start from the main thread,
    which lives as long as the bench, gets it."""
    if _SETPRIV and threading.current_thread() is threading.main_thread():
        return [_SETPRIV, "--pdeathsig", "KILL", "--", *argv]
    return list(argv)


def listens(pid, port):
    """Whether process PID itself listens on loopback TCP PORT: a port found free before can
    have been taken by another program meanwhile, and a connect to it then succeeds too."""
    try:
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port and \
                        fields[9] in inodes:
                    return True
    except (OSError, ValueError, IndexError, StopIteration):
        pass
    return False


class Daemon:
    """Holds the process, its working directory and its log file; subclasses start it."""

    proc = None
    dir = None
    log_path = None
    _own_dir = False

    def _spawn(self, argv, ready, name, timeout, interval=0.05):
        """Starts ARGV logging to log_path and waits until READY() holds."""
        self._launch(argv)
        return self._await(ready, name, timeout, interval)

    def _launch(self, argv):
        """Starts ARGV logging to log_path. Call it from the main thread: only then does the
        process die with the bench (see with_parent)."""
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(with_parent(argv), stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()

    def _await(self, ready, name, timeout, interval=0.05):
        """Waits until READY() holds (None, and the process stopped, when it does not)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended at start:\n%s" % (name, self.log()))
            if ready():
                return self
            time.sleep(interval)
        self.stop()
        return None

    def _spawn_on_free_port(self, argv_of, ready, name, timeout, pick, attempts=3):
        """Starts a daemon on self.port, which only was free when picked: while it has never
        run, a start that finds the port taken by another program moves to PICK() (then
        ARGV_OF() again, whose files name the new port). Later starts keep the port."""
        for attempt in range(attempts):
            try:
                if self._spawn(argv_of(), lambda: ready() and listens(self.proc.pid, self.port),
                               name, timeout):
                    self._ran = True
                    return self
            except RuntimeError:
                pass
            self.stop()
            if getattr(self, "_ran", False) or attempt == attempts - 1:
                break
            self.port = pick()
        raise RuntimeError("%s did not listen on %d:\n%s" % (name, self.port,
                                                            self.log()[-2000:]))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.running():
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def close(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                return f.read()
        except OSError:
            return ""
