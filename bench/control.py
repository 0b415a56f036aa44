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


def ask_command(catalogue, ask, args):
    """The text a control socket answers for ARGS = [name, value words...]: the
    decoded answer of ask(name, value), "NAME: no answer", or the names for "list"."""
    if not args or args[0] == "list":
        return " ".join(catalogue.names())
    name, value = args[0], (" ".join(args[1:]) if len(args) > 1 else None)
    if name not in catalogue.rows:
        raise ValueError("unknown message %r (try: list)" % name)
    a = ask(name, value)
    return a.describe() if a else "%s: no answer" % name


class ControlPeer:
    """A peer of a running bench served on SANDBOX's control socket SOCKET (a device path)."""

    def __init__(self, sandbox, socket_path, handler):
        self.server = ControlServer(sandbox.path(socket_path), handler)

    def stop(self):
        self.server.stop()


class Absent:
    """Stands in for a peer that has nothing to attach to."""

    def stop(self):
        pass


def add_control_cli(sub, name, helptext, socket_path, root_help, what, what_help):
    """A `python3 -m bench NAME --root ROOT WHAT [VALUE...]` command that asks the
    control socket SOCKET_PATH of a running bench and prints the answer."""

    def run(args):
        path = os.path.join(args.root, socket_path.lstrip("/"))
        try:
            ok, text = call(path, [getattr(args, what)] + args.value)
        except OSError as e:
            raise SystemExit("no running bench at %s (%s)" % (args.root, e))
        print(text)
        return 0 if ok and "no answer" not in text else 1

    p = sub.add_parser(name, help=helptext)
    p.add_argument("--root", required=True, help=root_help)
    p.add_argument(what, help=what_help)
    p.add_argument("value", nargs="*", help="its value (a number, a text or hex bytes)")
    p.set_defaults(func=run)
