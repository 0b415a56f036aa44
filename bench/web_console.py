"""The fleet operator's web console: the live view of `python3 -m bench up --web`
as a page on loopback.

It shows what the live view knows (bench.live.LiveView: the start-up
milestones, the session, and bench.cloud_view's model of the bike fed by the
decoded uplinks), pushed to the page as server-sent events, and sends every
cloud request the page asks for through the live view's cloud client. The page
itself (bench/data/web/) is plain HTML, SVG and JavaScript: nothing is fetched
from outside.

    GET  /             the page (and /console.js, /console.css)
    GET  /events       server-sent events "state": the state below, the track in increments
    GET  /api/state    the state as one JSON document (with the whole kept track)
    POST /api/command  {"what": "lock", "args": ["on"]} -> {"req_id": ..., "topic": ...}

Requests are taken only with the console's own address in Host (and Origin,
when a browser sends one) and commands only as JSON, so that another web page
open in the same browser cannot drive the bike.
"""

import http.server
import itertools
import json
import os
import re
import threading
import time
import types

from bench.cloud import _device_on_broker, _send_spec
from bench.cloud_client import command_request, id_request, ota_request
from bench.live import MILESTONES

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_DIR = os.path.join(HERE, "data", "web")
FILES = {"/": ("index.html", "text/html; charset=utf-8"),
         "/index.html": ("index.html", "text/html; charset=utf-8"),
         "/console.js": ("console.js", "text/javascript; charset=utf-8"),
         "/console.css": ("console.css", "text/css; charset=utf-8")}
MAX_BODY = 4096
PUSH_EVERY = 1.0        # seconds between pushes when nothing changed (ages move on)
PUSH_CHECK = 0.25       # how often a stream looks for news

# request kinds of the command line -> the topic word of their request
TOPIC_WORDS = {"extra": "extra_data"}
INTERVALS = ("common", "tidy", "sleep", "battery")
OTA_TARGETS = (1, 3, 6, 7, 8)
# what the service reads as one host, user or password text: printable up to 'z',
# without '*' (a stop character) or ',' (and ':' in the host)
_SWITCH_HOST = re.compile(r"^[\x21-\x29\x2b\x2d-\x39\x3b-\x7a]{1,63}$")
_SWITCH_TEXT = re.compile(r"^[\x21-\x29\x2b\x2d-\x7a]{1,63}$")
_URL_TEXT = re.compile(r"^[\x21-\x7e]{1,255}$")
_HEX = re.compile(r"^(?:[0-9A-Fa-f]{2})+$")


def served_firmware(peers):
    """[{name, url, tls_url}] of the files a firmware server among PEERS offers
    (bench.firmware: nginx over its document root), for the OTA field."""
    out = []
    for p in peers:
        nginx, docroot = getattr(p, "nginx", None), getattr(p, "docroot", None)
        if nginx is None or not docroot or not os.path.isdir(docroot):
            continue
        for name in sorted(os.listdir(docroot)):
            out.append({"name": name, "url": nginx.url(name),
                        "tls_url": nginx.url(name, tls=True) if getattr(nginx, "tls_port", None)
                        else None})
    return out


class BadRequest(ValueError):
    pass


def _int(text, what, low, high):
    try:
        v = int(str(text), 10)
    except ValueError:
        raise BadRequest("%s: %r is not a whole number" % (what, text))
    if not low <= v <= high:
        raise BadRequest("%s: %d is outside %d..%d" % (what, v, low, high))
    return v


def _on_off(args, what):
    if len(args) != 1 or args[0] not in ("on", "off"):
        raise BadRequest("%s takes on or off" % what)


def check_request(what, args):
    """Refuses a request the page may not send, with a reason a person can read."""
    args = [str(a) for a in args]
    if what in ("power", "lock", "light"):
        _on_off(args, what)
    elif what == "interval":
        if len(args) != 2 or args[0] not in INTERVALS:
            raise BadRequest("interval takes one of %s and a value" % ", ".join(INTERVALS))
        _int(args[1], "interval", 0, 0xFFFF)
    elif what == "switch":
        if not 2 <= len(args) <= 4:
            raise BadRequest("switch takes host, port, and optionally user and password")
        if not _SWITCH_HOST.match(args[0]):
            raise BadRequest("host: 1 to 63 printable characters without , : or *")
        for label, text in zip(("user", "password"), args[2:]):
            if not _SWITCH_TEXT.match(text):
                raise BadRequest("%s: 1 to 63 printable characters without , or *" % label)
        _int(args[1], "port", 1, 0xFFFF)
    elif what == "echo":
        if len(args) != 1 or not _HEX.match(args[0]) or len(args[0]) > 2000:
            raise BadRequest("echo takes 1 to 1000 bytes as hex digits")
    elif what in ("extra", "battery"):
        if args:
            raise BadRequest("%s takes no arguments" % what)
    elif what == "ota":
        if len(args) not in (2, 3):
            raise BadRequest("ota takes a target, a URL and, for target 1, the controller")
        target = _int(args[0], "target", 0, 255)
        if target not in OTA_TARGETS:
            raise BadRequest("target: one of %s" % ", ".join(map(str, OTA_TARGETS)))
        if not _URL_TEXT.match(args[1]):
            raise BadRequest("URL: 1 to 255 printable characters without blanks")
        if len(args) == 3:
            if target != 1:
                raise BadRequest("only target 1 takes a controller selector")
            _int(args[2], "controller selector", 0, 255)
    else:
        raise BadRequest("unknown request %r" % what)
    return args


class WebConsole:
    """Serves the page for LIVE (a bench.live.LiveView) on 127.0.0.1:PORT (0: a free port)."""

    def __init__(self, live, port=0, host="127.0.0.1"):
        self.live = live
        self._stop = threading.Event()
        self._ids = itertools.count(1)
        self._prefix = "w%x" % (int(time.time() * 1000) & 0xFFFFFF)
        console = self

        class Handler(_Handler):
            pass

        Handler.console = console
        self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.url = "http://%s:%d/" % (host, self.port)
        self.hosts = {"%s:%d" % (h, self.port) for h in (host, "localhost", "127.0.0.1")}
        self._thread = threading.Thread(target=self.httpd.serve_forever, name="web-console",
                                        daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(5)

    # -- state ------------------------------------------------------------------
    def change_token(self):
        """Changes whenever something the page shows may have changed."""
        live = self.live
        client = live.client
        return (len(client.messages) if client else 0, len(live.milestones),
                len(live.broker_clients), len(live.subscriptions))

    def state(self, track_from=0):
        """Everything the page shows, as plain JSON values (wall-clock times)."""
        live = self.live
        with live.lock:
            now_m, now_w = time.monotonic(), time.time()
            snap = live.view.snapshot(now_m)
            track, total = live.view.track_since(track_from)
            milestones = dict(live.milestones)
            session = live.session_text()
            connected = any(live.broker_clients.values())
            subscriptions = len(live.subscriptions)

        def wall(t):
            return now_w - (now_m - t)

        for c in snap["commands"]:
            c["sent"] = wall(c["sent"])
        for e in snap["timeline"]:
            e["time"] = wall(e["time"])
        for b in snap["batteries"].values():
            b["time"] = wall(b["time"])
        return {
            "now": now_w,
            "root": live.sb.root,
            "uptime": now_m - live.start,
            "milestones": [{"name": n, "after": milestones[n] - live.start if n in milestones
                            else None} for n in MILESTONES],
            "session": {"text": session, "connected": connected,
                        "subscriptions": subscriptions},
            "cloud": snap,
            "track": [dict(p, time=wall(p["time"])) for p in track],
            "track_total": total,
            "firmware": served_firmware(live.peers),
        }

    # -- requests ---------------------------------------------------------------
    def send(self, what, args):
        """Publishes one request as the cloud; returns what the page needs to follow it."""
        args = check_request(what, args)
        client = self.live.client
        if client is None:
            raise RuntimeError("no cloud client: the broker was not reached")
        imei = self.live.view.imei or client.imei or _device_on_broker(self.live.sb.root)
        if not imei:
            raise RuntimeError("no device has logged in at the broker yet")
        if what == "ota":
            kind, record = "ota", ota_request(int(args[0]), args[1],
                                              int(args[2]) if len(args) > 2 else None)
        else:
            kind, a, b = _send_spec(types.SimpleNamespace(what=what, args=args))
            record = command_request(a, b) if kind == "cmd" else id_request()
            kind = TOPIC_WORDS.get(kind, kind)
        req_id = "%s-%d" % (self._prefix, next(self._ids))
        topic = client.publish_record(kind, req_id, record, imei=imei)
        shown = " ".join([what] + (args if what != "switch" else args[:3] + ["***"] * (len(args) > 3)))
        self.live.printer("web", "sent %s as %s" % (shown, topic))
        return {"req_id": req_id, "kind": kind, "topic": topic, "sent": time.time()}


class _Handler(http.server.BaseHTTPRequestHandler):
    console = None
    server_version = "bench-web-console"

    def log_message(self, fmt, *args):
        pass  # the live screen is not for access logs

    def _host_ok(self):
        host = self.headers.get("Host", "")
        origin = self.headers.get("Origin")
        if host not in self.console.hosts:
            return False
        return origin is None or origin in {"http://" + h for h in self.console.hosts}

    def _reply(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if not self._host_ok():
            return self._reply(403, {"error": "wrong host"})
        path = self.path.split("?", 1)[0]
        if path in FILES:
            name, ctype = FILES[path]
            with open(os.path.join(PAGE_DIR, name), "rb") as f:
                return self._reply(200, f.read(), ctype)
        if path == "/api/state":
            return self._reply(200, self.console.state())
        if path == "/events":
            return self._events()
        return self._reply(404, {"error": "no such page"})

    def do_POST(self):
        if not self._host_ok():
            return self._reply(403, {"error": "wrong host"})
        if self.path != "/api/command":
            return self._reply(404, {"error": "no such page"})
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self._reply(415, {"error": "commands are sent as application/json"})
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            n = -1
        if not 0 < n <= MAX_BODY:
            return self._reply(400, {"error": "a command of 1 to %d bytes" % MAX_BODY})
        try:
            req = json.loads(self.rfile.read(n))
            what, args = req["what"], req.get("args", [])
            if not isinstance(what, str) or not isinstance(args, list):
                raise BadRequest("what is a text and args a list")
            return self._reply(200, self.console.send(what, args))
        except (ValueError, KeyError, TypeError) as e:  # BadRequest and bad JSON
            return self._reply(400, {"error": str(e)})
        except RuntimeError as e:
            return self._reply(503, {"error": str(e)})

    def _events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        console = self.console
        cursor, reset, token, sent = 0, True, None, 0.0
        try:
            while not console._stop.is_set():
                now = time.monotonic()
                t = console.change_token()
                if t != token or now - sent >= PUSH_EVERY:
                    st = console.state(cursor)
                    st["track_reset"] = reset
                    cursor, reset, token, sent = st["track_total"], False, t, now
                    self.wfile.write(b"event: state\ndata: " + json.dumps(st).encode() + b"\n\n")
                    self.wfile.flush()
                console._stop.wait(PUSH_CHECK)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the page went away
