"""`python3 -m bench up` as a person runs it (output not a terminal): the compact
live line, the stream files, a command sent from a second terminal, Ctrl-C."""

import os
import re
import signal
import subprocess
import sys
import threading
import time

from bench.sandbox import REPO


class _Up:
    def __init__(self, root, *args):
        env = dict(os.environ, PYTHONPATH=REPO, PYTHONUNBUFFERED="1")
        self.proc = subprocess.Popen([sys.executable, "-m", "bench", "up", "--root", root, *args],
                                     cwd=REPO, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.lines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, pattern, timeout):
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


def _processes_on(root):
    out = subprocess.run(["pgrep", "-f", root], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def test_live_line_command_round_trip_and_ctrl_c(build_dir, tmp_path):
    root = str(tmp_path / "root")
    up = _Up(root, "--keep")
    try:
        assert up.wait_line(r"line traffic -> .*/run/lines\.log", 20), up.text()
        assert up.wait_line(r"service console -> .*/run/console\.log", 5), up.text()
        assert up.wait_line(r"\[bench\] subscribed \(\+", 60), up.text()
        # a command from a second terminal, as the README says, before any record
        # came: the device is found at the broker
        t0 = time.monotonic()
        send = subprocess.run([sys.executable, "-m", "bench", "cloud", "send", "--root", root,
                               "lock", "on"], cwd=REPO, env=dict(os.environ, PYTHONPATH=REPO),
                              capture_output=True, text=True, timeout=90)
        assert send.returncode == 0, send.stdout + send.stderr
        assert "MOTOR_LOCK" in send.stdout and "result=1" in send.stdout, send.stdout
        assert time.monotonic() - t0 < 20
        # the first tidy record (30 s interval) shows the bike as the cloud sees it
        line = up.wait_line(r"\[live\].*start-up 7/7 \| online.*lock locked \| cmds 1 last "
                            r"\d+\.\d\ds", 90)
        assert line, up.text()
        assert "cell 460/11" in line and "odo 12345" in line and "CSQ 23" in line, line
        # the raw streams went to their files, not to the screen
        assert "[HSL1]" not in up.text() and "[console]" not in up.text()
        assert "[HSL1]" in open(os.path.join(root, "run", "lines.log")).read()
        assert "SDK Version" in open(os.path.join(root, "run", "console.log")).read()
    finally:
        up.proc.send_signal(signal.SIGINT)
        code = up.proc.wait(30)
    assert code == 0, up.text()
    assert up.wait_line(r"sandbox kept at %s$" % re.escape(root), 1), up.text()
    # everything the bench started has ended
    assert not _processes_on(root)
