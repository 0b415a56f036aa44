"""`python3 -m bench up` as a person runs it, its output not a terminal: the
process and the lines it prints, for the tests of the live view and the web console."""

import os
import re
import subprocess
import sys
import threading
import time

from bench.sandbox import REPO


class BenchUp:
    def __init__(self, root, *args):
        env = dict(os.environ, PYTHONPATH=REPO, PYTHONUNBUFFERED="1")
        self.proc = subprocess.Popen([sys.executable, "-m", "bench", "up", "--root", root, *args],
                                     cwd=REPO, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.lines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self.proc.stdout:
                with self._cond:
                    self.lines.append(line.rstrip("\n"))
                    self._cond.notify_all()
        except (ValueError, OSError):
            pass  # the test closed the pipe (a reader that went away)

    def wait_line(self, pattern, timeout):
        """The first line matching PATTERN, or None after TIMEOUT seconds or when bench up ended."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if rx.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self._cond.wait(min(left, 0.5))

    def text(self):
        with self._cond:
            return "\n".join(self.lines)
