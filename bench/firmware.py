"""Firmware servers of the bench: a real nginx on loopback (HTTP and HTTPS with a
test CA made at start), and a small server of our own that misbehaves on demand.

    python3 -m bench firmware --dir DIR        # serve DIR until Ctrl-C

`attach` (used by `python3 -m bench up`) serves the bench's second library of the
service (another version text) and prints the URLs to send with
`python3 -m bench cloud send --root ROOT ota 6 URL`.
"""

import os
import random
import shutil
import socket
import subprocess
import threading
import time

from bench import signing
from bench.daemon import Daemon
from bench.sandbox import build_dir

NEXT_LIBRARY = "libIotSvrNext.so"   # built from the same sources with another version text
CA_DEVICE_PATH = "/iot/conf/bench-ca.pem"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TestCa:
    """A CA made for this run, a server certificate for 127.0.0.1/localhost signed by it,
    and a second CA that signed nothing (the wrong CA)."""

    def __init__(self, workdir):
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for name in ("ca", "wrong-ca"):
            _run(["openssl", "req", "-x509", *ec, "-keyout", name + ".key", "-out", name + ".pem",
                  "-days", "2", "-subj", "/CN=bench %s" % name], workdir)
        _run(["openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr",
              "-subj", "/CN=127.0.0.1"], workdir)
        with open(os.path.join(workdir, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        _run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
              "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext"], workdir)
        self.ca = os.path.join(workdir, "ca.pem")
        self.wrong_ca = os.path.join(workdir, "wrong-ca.pem")
        self.cert = os.path.join(workdir, "server.pem")
        self.key = os.path.join(workdir, "server.key")


class Nginx(Daemon):
    """nginx from Debian serving DOCROOT on a free loopback port, and over TLS on a second one."""

    def __init__(self, docroot, workdir, ca=None):
        self.docroot = os.path.abspath(docroot)
        self.dir = os.path.abspath(workdir)
        self.log_path = os.path.join(self.dir, "nginx.out")
        self.ca = ca
        self.port = free_port()
        self.tls_port = free_port() if ca else None

    def start(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx):
            raise RuntimeError("nginx is not installed (tools/setup.sh installs nginx-light)")
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        tls = ""
        if self.ca:
            tls = """
    server {
        listen 127.0.0.1:%d ssl;
        ssl_certificate %s;
        ssl_certificate_key %s;
        root %s;
    }""" % (self.tls_port, self.ca.cert, self.ca.key, self.docroot)
        conf = """
daemon off;
master_process off;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log info;
events { worker_connections 64; }
http {
    access_log %(dir)s/access.log;
    client_body_temp_path %(dir)s/tmp/body;
    proxy_temp_path %(dir)s/tmp/proxy;
    fastcgi_temp_path %(dir)s/tmp/fastcgi;
    uwsgi_temp_path %(dir)s/tmp/uwsgi;
    scgi_temp_path %(dir)s/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
        # "?rate=N": the body at N bytes a second (a slow mobile link)
        if ($arg_rate) { set $limit_rate $arg_rate; }
    }%(tls)s
}
""" % {"dir": self.dir, "port": self.port, "root": self.docroot, "tls": tls}
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                return False

        argv = [nginx, "-p", self.dir, "-c", path, "-e", os.path.join(self.dir, "error.log")]
        if not self._spawn(argv, listening, "nginx", 10):
            raise RuntimeError("nginx did not listen within 10 s: " + self.error_log()[-2000:])
        return self

    def url(self, name, tls=False):
        if tls:
            return "https://127.0.0.1:%d/%s" % (self.tls_port, name)
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def requests(self):
        try:
            with open(os.path.join(self.dir, "access.log")) as f:
                return f.read().splitlines()
        except OSError:
            return []


# Faults of the bench's own server, chosen by the first path word: /MODE/FILE.
FAULTS = ("ok", "no-length", "short", "stall", "404", "chunked", "long", "split", "small")

# What a seeded server does with one request (/seeded/SEED/FILE), with its weight.
SEEDED_ACTIONS = (
    ("ok", 5),          # the file, whole and at once
    ("trickle", 2),     # the whole file in small pieces with pauses
    ("cut", 2),         # the header and part of the body, then the connection closes
    ("stall", 1),       # the header and part of the body, then silence for a few seconds
    ("stall-head", 1),  # silence before the first byte, then the connection closes
    ("error", 2),       # 404, 500, 503 or 302 with a page of its own and its length
    ("portal", 1),      # status 200 with an HTML page (a captive portal)
    ("garbage", 1),     # bytes that are no HTTP answer
    ("long", 1),        # the file and bytes past its Content-Length
)


def seeded_action(seed, n):
    """The action and its random source for request N (0-based) of SEED."""
    rng = random.Random("%d/%d" % (seed, n))
    total = sum(w for _, w in SEEDED_ACTIONS)
    pick = rng.randrange(total)
    for name, w in SEEDED_ACTIONS:
        if pick < w:
            return name, rng
        pick -= w
    return "ok", rng


class FaultServer:
    """An HTTP/1.1 server that serves files of DOCROOT the way a broken server would.

    ok          status 200, Content-Length, the file (header and body in one write)
    split       status 200, the header written in pieces across reads ("\\r\\n" | "\\r\\n")
    no-length   status 200 without Content-Length
    short       Content-Length of the file, half of it sent, then the connection closes
    stall       Content-Length of the file, half of it sent, then silence (STALL_S seconds)
    404         status 404 with a 20 kB page
    chunked     Transfer-Encoding: chunked
    long        the file followed by 4096 bytes more than Content-Length says
    small       a valid answer whose body is 9000 bytes
    seeded/SEED request N of that seed does what seeded_action(SEED, N) says
                (SEEDED_ACTIONS): answers, cuts, stalls, trickles or serves an
                error page; `served` records every request's action and whether the
                whole file went out.
    """

    STALL_S = 30

    def __init__(self, docroot):
        self.docroot = os.path.abspath(docroot)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.served = []       # (seed, n, action, whole file sent) of the seeded requests
        self._seeded_n = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="fault-http", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def url(self, mode, name):
        return "http://127.0.0.1:%d/%s/%s" % (self.port, mode, name)

    def close(self):
        self._stop.set()
        try:
            self.sock.close()
        except OSError:
            pass
        self._thread.join(2)

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _read_request(self, conn):
        conn.settimeout(10)
        data = b""
        while b"\n\n" not in data and b"\r\n\r\n" not in data and len(data) < 8192:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def _handle(self, conn):
        try:
            req = self._read_request(conn)
            self.requests.append(req)
            line = req.split(b"\n", 1)[0].decode("latin-1").strip()
            parts = line.split(" ")
            path = parts[1] if len(parts) > 1 else "/"
            words = path.lstrip("/").split("/", 1)
            mode, name = (words + [""])[:2]
            seed = None
            if mode == "seeded":
                num, _, name = name.partition("/")
                seed = int(num) if num.isdigit() else 0
            body = b""
            p = os.path.join(self.docroot, os.path.basename(name))
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    body = f.read()
            if seed is not None:
                with self._lock:
                    n = self._seeded_n.get(seed, 0)
                    self._seeded_n[seed] = n + 1
                action, rng = seeded_action(seed, n)
                whole = False
                try:
                    whole = self._seeded(conn, action, rng, body)
                finally:
                    with self._lock:
                        self.served.append((seed, n, action, whole))
            else:
                self._answer(conn, mode, body)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    @staticmethod
    def _head(status, fields):
        return ("HTTP/1.1 %s\r\n" % status + "".join("%s: %s\r\n" % kv for kv in fields) +
                "\r\n").encode()

    def _seeded(self, conn, action, rng, body):
        """Answers one request as ACTION says; True when the whole body went out."""
        head = self._head
        ok = head("200 OK", [("Content-Length", len(body))])
        if action == "ok":
            conn.sendall(ok + body)
            return True
        if action == "trickle":
            # about 50 to 150 pieces, 2 to 30 ms apart: the whole file in a second or few
            conn.sendall(ok)
            size = max(256, len(body) // rng.randint(50, 150))
            for i in range(0, len(body), size):
                conn.sendall(body[i:i + size])
                if self._stop.wait(rng.uniform(0.002, 0.03)):
                    return False
            return True
        if action in ("cut", "stall"):
            part = int(len(body) * rng.uniform(0.0, 0.98))
            conn.sendall(ok + body[:part])
            if action == "stall":
                self._stop.wait(rng.uniform(2.5, 4.0))
            return False
        if action == "stall-head":
            self._stop.wait(rng.uniform(2.5, 4.0))
            return False
        if action == "error":
            status = rng.choice(["404 Not Found", "500 Internal Server Error",
                                 "503 Service Unavailable", "302 Found"])
            page = b"<html><body>" + status.encode() + b"</body></html>" + b" " * rng.randint(0, 20000)
            fields = [("Content-Length", len(page)), ("Content-Type", "text/html")]
            if status.startswith("302"):
                fields.append(("Location", "http://127.0.0.1:1/elsewhere"))
            conn.sendall(head(status, fields) + page)
            return False
        if action == "portal":
            page = b"<!DOCTYPE html><html><body>sign in</body></html>" + b"\n" * 12288
            conn.sendall(head("200 OK", [("Content-Length", len(page)),
                                         ("Content-Type", "text/html")]) + page)
            return False
        if action == "garbage":
            conn.sendall(bytes(rng.randrange(256) for _ in range(rng.randint(1, 4096))))
            return False
        if action == "long":
            conn.sendall(ok + body + b"\xAA" * rng.randint(1, 8192))
            return True
        raise ValueError(action)

    def seeded_url(self, seed, name):
        return "http://127.0.0.1:%d/seeded/%d/%s" % (self.port, seed, name)

    def served_for(self, seed, timeout=5.0):
        """The seeded requests of SEED, once every one taken has been answered."""
        end = time.monotonic() + timeout
        while True:
            with self._lock:
                got = [s for s in self.served if s[0] == seed]
                if len(got) >= self._seeded_n.get(seed, 0) or time.monotonic() > end:
                    return got
            time.sleep(0.02)

    def _answer(self, conn, mode, body):
        def head(status, fields):
            return ("HTTP/1.1 %s\r\n" % status + "".join("%s: %s\r\n" % kv for kv in fields) +
                    "\r\n").encode()
        if mode == "404" or not body:
            page = (b"<html><body>not here</body></html>" + b" " * 20480)
            conn.sendall(head("404 Not Found", [("Content-Length", len(page))]) + page)
            return
        if mode == "ok":
            conn.sendall(head("200 OK", [("Content-Length", len(body))]) + body)
        elif mode == "split":
            h = head("200 OK", [("Server", "bench"), ("Content-Length", len(body))])
            # the blank line is split between two writes read one after the other
            for piece in (h[:20], h[20:-2], h[-2:] + body[:100], body[100:]):
                conn.sendall(piece)
                time.sleep(0.3)
        elif mode == "no-length":
            conn.sendall(head("200 OK", [("Connection", "close")]) + body)
        elif mode == "short":
            conn.sendall(head("200 OK", [("Content-Length", len(body))]) + body[: len(body) // 2])
        elif mode == "stall":
            conn.sendall(head("200 OK", [("Content-Length", len(body))]) + body[: len(body) // 2])
            self._stop.wait(self.STALL_S)
        elif mode == "chunked":
            out = head("200 OK", [("Transfer-Encoding", "chunked")])
            for i in range(0, len(body), 8192):
                piece = body[i:i + 8192]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            conn.sendall(out + b"0\r\n\r\n")
        elif mode == "long":
            conn.sendall(head("200 OK", [("Content-Length", len(body))]) + body + b"\xAA" * 4096)
        elif mode == "small":
            conn.sendall(head("200 OK", [("Content-Length", 9000)]) + body[:9000])
        else:
            conn.sendall(head("400 Bad Request", [("Content-Length", 0)]))


class FirmwareServers:
    """nginx (plain and TLS) and the fault server on one document root."""

    def __init__(self, workdir, files=(), printer=None):
        self.dir = os.path.abspath(workdir)
        self.docroot = os.path.join(self.dir, "www")
        os.makedirs(self.docroot, exist_ok=True)
        for src in files:
            shutil.copy2(src, os.path.join(self.docroot, os.path.basename(src)))
        self.ca = TestCa(os.path.join(self.dir, "ca"))
        self.nginx = Nginx(self.docroot, os.path.join(self.dir, "nginx"), self.ca).start()
        self.faults = FaultServer(self.docroot).start()
        if printer:
            printer("firmware", "nginx %s (tls %s), faults http://127.0.0.1:%d/MODE/FILE" % (
                self.nginx.url(""), self.nginx.url("", tls=True), self.faults.port))

    def add(self, name, data):
        with open(os.path.join(self.docroot, name), "wb") as f:
            f.write(data)
        return name

    def install_ca(self, sandbox, wrong=False):
        """Puts the test CA (or the wrong one) into the device and names it in iot.ini."""
        shutil.copy2(self.ca.wrong_ca if wrong else self.ca.ca, sandbox.path(CA_DEVICE_PATH))
        sandbox.set_ini(HttpsCaFile=CA_DEVICE_PATH)

    def stop(self):
        self.faults.close()
        self.nginx.close()


def next_library(build=None):
    """The second library of the service (another version text), from the build tree."""
    p = os.path.join(build or build_dir(), NEXT_LIBRARY)
    if not os.path.exists(p):
        raise RuntimeError("%s is not built in %s" % (NEXT_LIBRARY, build or build_dir()))
    return p


class _NoServers:
    def stop(self):
        pass


def sign_served(servers, priv, name, target, version, rollback=False):
    """Signs the served file NAME (openssl) and serves NAME.sig beside it."""
    with open(os.path.join(servers.docroot, name), "rb") as f:
        block = signing.sign(priv, f.read(), target, version, rollback)
    servers.add(name + ".sig", block)
    return block


def attach(sandbox, args, printer):
    files = []
    try:
        files.append(next_library(sandbox.build))
    except RuntimeError as e:
        printer("firmware", str(e))
    try:
        servers = FirmwareServers(os.path.join(sandbox.root, "run", "firmware"), files, printer)
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        printer("firmware", "no firmware servers: %s" % e)
        return _NoServers()
    servers.install_ca(sandbox)
    if getattr(args, "signed", None) is not None:
        keys = os.path.join(servers.dir, "keys")
        priv, pub = signing.keygen(keys)
        signing.provision(sandbox, pub)
        printer("firmware", "update key provisioned at %s (private key %s)" % (
            signing.KEY_DEVICE_PATH, priv))
        for path in files:
            sign_served(servers, priv, os.path.basename(path), signing.TARGETS["module"],
                        args.signed)
            printer("firmware", "%s signed for target 6, version %d (.sig served beside it)" % (
                os.path.basename(path), args.signed))
    if files:
        printer("firmware", "send: python3 -m bench cloud send --root %s ota 6 %s" %
                (sandbox.root, servers.nginx.url(NEXT_LIBRARY)))
    return servers


def cmd_serve(args):
    servers = FirmwareServers(args.workdir, [os.path.join(args.dir, n) for n in os.listdir(args.dir)],
                              printer=lambda l, t: print("[%s] %s" % (l, t)))
    print("CA certificate: %s" % servers.ca.ca)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    servers.stop()
    return 0


def add_up_args(up):
    up.add_argument("--signed", type=int, nargs="?", const=1, metavar="VERSION",
                    help="provision an update key (made by openssl) into the device and serve "
                    "the second library signed for target 6 with VERSION (default 1)")


def add_cli(subparsers):
    p = subparsers.add_parser("firmware", help="serve firmware files (nginx, TLS, faults); "
                              "keygen and sign (openssl)")
    p.add_argument("--dir", help="files to serve")
    p.add_argument("--workdir", default="/tmp/bench-firmware", help="server files and logs")
    p.set_defaults(func=lambda a: cmd_serve(a) if a.dir else p.error("--dir is needed to serve"))
    signing.add_cli(p.add_subparsers(dest="firmware_cmd", required=False))
