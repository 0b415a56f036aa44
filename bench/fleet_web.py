"""The fleet view of the operator's web console (`python3 -m bench fleet --web`).

Every bike with its state (online at the broker, last record and its age, position on the
shared map, main battery), a filter, a request to one bike, a selection or all, and per
request the number answered and the round-trip distribution; beside it the broker side over
time (bikes online, connects per second). Same page style as the one-bike console
(bench/data/web/console.css), same rules: loopback only, the console's own Host (and Origin),
requests as JSON.

    GET  /  /fleet.js  /console.css   the page
    GET  /api/fleet                   the state as one JSON document
    GET  /events                      server-sent events "fleet": that state, once a second
    POST /api/fleet/command           {"what": "lock", "args": ["on"], "bikes": [IMEI, ...] | "all"}
"""

import http.server
import json
import math
import os
import threading
import time

from bench.web_console import MAX_BODY, PAGE_DIR, BadRequest
from bench.web_console import _Handler as _ConsoleHandler

FILES = {"/": ("fleet.html", "text/html; charset=utf-8"),
         "/fleet.html": ("fleet.html", "text/html; charset=utf-8"),
         "/fleet.js": ("fleet.js", "text/javascript; charset=utf-8"),
         "/console.css": ("console.css", "text/css; charset=utf-8")}
HISTORY_S = 600   # seconds of the broker-side series shown


class FleetWeb:
    def __init__(self, fleet, port=0, host="127.0.0.1"):
        self.fleet = fleet
        self._stop = threading.Event()

        class Handler(_Handler):
            pass

        Handler.console = self
        self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.url = "http://%s:%d/" % (host, self.port)
        self.hosts = {"%s:%d" % (h, self.port) for h in (host, "localhost", "127.0.0.1")}
        self._thread = threading.Thread(target=self.httpd.serve_forever, name="fleet-web",
                                        daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(5)

    def state(self):
        f = self.fleet
        now = time.time()
        online = f.online()
        records, commands = f.cloud.snapshot()
        bikes = []
        for ident in f.identities:
            imei = ident["imei"]
            r = records.get(imei) or {}
            bikes.append({
                "index": ident["index"], "imei": imei, "iccid": ident["iccid"],
                "online": imei in online, "running": ident["index"] not in f.ended,
                "last": r.get("last"), "last_age": now - r["last_time"] if r.get("last_time")
                else None,
                "position": r.get("position"), "battery": r.get("battery"),
                "records": {k: now - t for k, t in (r.get("records") or {}).items()}})
        connects = f.side.all_connects()
        start = int(now) - HISTORY_S
        per_s = [0] * HISTORY_S
        for c in connects:
            k = int(math.floor(c)) - start
            if 0 <= k < HISTORY_S:
                per_s[k] += 1
        with f._lock:
            samples = [(round(t - now, 1), n) for t, n in f.samples if t >= start]
        return {"now": now, "broker": f.side.kind, "bikes": bikes, "online": len(online),
                "total": f.n, "commands": commands, "events": [
                    {"time": t, "text": x} for t, x in f.events[-20:]],
                "history": {"start": start - now, "connects_per_s": per_s, "online": samples}}

    def send(self, what, args, bikes):
        f = self.fleet
        if bikes == "all":
            imeis = list(f.imeis)
        elif isinstance(bikes, list) and all(isinstance(b, str) for b in bikes):
            known = set(f.imeis)
            unknown = [b for b in bikes if b not in known]
            if unknown:
                raise BadRequest("not a bike of this fleet: %s" % ", ".join(unknown[:3]))
            imeis = list(dict.fromkeys(bikes))
        else:
            raise BadRequest('bikes is "all" or a list of IMEIs')
        cmd = f.cloud.send(what, args, imeis)
        f.note("web: %s to %d bike%s" % (cmd.label, len(imeis), "" if len(imeis) == 1 else "s"))
        return {"number": cmd.number, "label": cmd.label, "targets": len(imeis)}


class _Handler(_ConsoleHandler):
    """The one-bike console's handler (host check, replies), with the fleet's pages."""
    console = None
    server_version = "bench-fleet-console"

    def do_GET(self):
        if not self._host_ok():
            return self._reply(403, {"error": "wrong host"})
        path = self.path.split("?", 1)[0]
        if path in FILES:
            name, ctype = FILES[path]
            with open(os.path.join(PAGE_DIR, name), "rb") as f:
                return self._reply(200, f.read(), ctype)
        if path == "/api/fleet":
            return self._reply(200, self.console.state())
        if path == "/events":
            return self._events()
        return self._reply(404, {"error": "no such page"})

    def do_POST(self):
        if not self._host_ok():
            return self._reply(403, {"error": "wrong host"})
        if self.path != "/api/fleet/command":
            return self._reply(404, {"error": "no such page"})
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self._reply(415, {"error": "commands are sent as application/json"})
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            n = -1
        # a list of every IMEI of a large fleet is longer than a one-bike command
        limit = MAX_BODY + 20 * len(self.console.fleet.imeis)
        if not 0 < n <= limit:
            return self._reply(400, {"error": "a command of 1 to %d bytes" % limit})
        try:
            req = json.loads(self.rfile.read(n))
            what, args, bikes = req["what"], req.get("args", []), req.get("bikes")
            if not isinstance(what, str) or not isinstance(args, list):
                raise BadRequest("what is a text and args a list")
            return self._reply(200, self.console.send(what, args, bikes))
        except (ValueError, KeyError, TypeError) as e:
            return self._reply(400, {"error": str(e)})
        except RuntimeError as e:
            return self._reply(503, {"error": str(e)})

    def _events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        console = self.console
        try:
            while not console._stop.is_set():
                st = console.state()
                self.wfile.write(b"event: fleet\ndata: " + json.dumps(st).encode() + b"\n\n")
                self.wfile.flush()
                console._stop.wait(1.0)
        except (BrokenPipeError, ConnectionResetError):
            pass
