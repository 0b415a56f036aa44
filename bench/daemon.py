"""A helper program the bench runs in a working directory of its own (broker, time server)."""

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


class Daemon:
    """Holds the process, its working directory and its log file; subclasses start it."""

    proc = None
    dir = None
    log_path = None
    _own_dir = False

    def _spawn(self, argv, ready, name, timeout, interval=0.05):
        """Starts ARGV logging to log_path and waits until READY() holds."""
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(with_parent(argv), stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended at start:\n%s" % (name, self.log()))
            if ready():
                return self
            time.sleep(interval)
        self.stop()
        return None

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
