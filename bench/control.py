"""A small control socket through which a second process drives a peer of a
running `python3 -m bench up` (the phone app, the dealer tool): one JSON line
{"args": [...]} in, one JSON line {"ok": bool, "text": "..."} out.
"""

import json
import os
import socket
import threading


class ControlServer:
    """Serves HANDLER(args) -> text on a UNIX socket at PATH (one request per connection)."""

    def __init__(self, path, handler):
        self.path = path
        self.handler = handler
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o600)
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="control", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(30)
            buf = b""
            try:
                while b"\n" not in buf:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    buf += chunk
                args = json.loads(buf.split(b"\n", 1)[0])["args"]
                try:
                    answer = {"ok": True, "text": self.handler([str(a) for a in args])}
                except (ValueError, KeyError, IndexError) as e:
                    answer = {"ok": False, "text": "error: %s" % e}
                conn.sendall((json.dumps(answer) + "\n").encode())
            except (OSError, ValueError):
                pass

    def stop(self):
        self._stop.set()
        try:
            self.sock.close()
        except OSError:
            pass
        self._thread.join(2)
        if os.path.exists(self.path):
            os.unlink(self.path)


def call(path, args, timeout=30.0):
    """Sends ARGS to the server at PATH; returns (ok, text)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((json.dumps({"args": list(args)}) + "\n").encode())
        buf = b""
        while b"\n" not in buf:
            chunk = s.recv(4096)
            if not chunk:
                break
            buf += chunk
    answer = json.loads(buf.split(b"\n", 1)[0])
    return answer["ok"], answer["text"]
