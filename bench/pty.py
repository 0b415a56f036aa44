"""A serial line stand-in: a pty whose slave is linked into the sandbox as a device."""

import os
import select
import termios
import time
import tty


class PtyLine:
    """Master side of a pty; the service opens the slave through a symlink."""

    def __init__(self, link_path=None):
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        attrs = termios.tcgetattr(self._slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self._slave, termios.TCSANOW, attrs)
        self.slave_name = os.ttyname(self._slave)
        self.link_path = link_path
        if link_path:
            if os.path.lexists(link_path):
                os.unlink(link_path)
            os.symlink(self.slave_name, link_path)

    def fileno(self):
        return self.master

    def write(self, data):
        view = memoryview(bytes(data))
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def read(self, timeout=0.5, max_bytes=65536):
        """Bytes that arrive within TIMEOUT seconds (returns early once data paused)."""
        out = bytearray()
        deadline = time.monotonic() + timeout
        while len(out) < max_bytes:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.master], [], [], left)
            if not r:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        return bytes(out)

    def close(self):
        # The link goes first: once the pty is closed its number is free for another pty,
        # which a stray opener of the link must not reach.
        if self.link_path and os.path.islink(self.link_path):
            os.unlink(self.link_path)
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
