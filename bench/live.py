"""What `python3 -m bench up` shows a person: one screen that updates in place
(or, when stdout is not a terminal, a compact line every few seconds).

It shows the start-up milestones with their times, the bike as the cloud sees
it (bench.cloud_view, fed by a cloud client of its own), the last records and
the commands seen with their round trips. Raw line traffic and the service's
console go to files in the sandbox; `--show lines,console,...` also puts those
streams on screen, as lines that scroll, with the compact line between them.
"""

import argparse
import json
import os
import re
import shutil
import sys
import threading
import time

from bench.cloud_client import CloudClient
from bench.cloud_view import CloudView

TRAFFIC_FILE = "/run/lines.log"
CONSOLE_FILE = "/run/console.log"
BROKER_LOG = "/run/broker/mosquitto.log"
EVENTS_FILE = "/run/platform-events.jsonl"
CLOUD_FILE = "/run/cloud.json"

# printer line names -> the stream `--show` names them by
STREAMS = {"HSL1": "lines", "HSL2": "lines", "HSL3": "lines", "smd7": "lines", "modem": "modem",
           "cloud": "cloud", "console": "console"}
SHOW_CHOICES = ("lines", "console", "modem", "cloud", "all")

MILESTONES = ("library loaded", "modem registered", "data call up", "clock set",
              "broker connected", "subscribed", "first record")

# console texts of the service that mark a milestone
CONSOLE_MARKS = ((re.compile(r"SDK Version|Runing lib:"), "library loaded"),
                 (re.compile(r"APPS connect wwan done"), "data call up"))
MODEM_REGISTRATION = re.compile(r"qmi nas 0x(?:24|4D) -> result 0$")
BROKER_CONNECT = re.compile(r"New client connected from \S+ as (\d+) ")
BROKER_SUBSCRIBE = re.compile(r"^\d+: (\d+) \d (pt/ebike/devices/\1/\w+/request/\+)$")
BROKER_GONE = re.compile(r"Client (\d+) (?:closed its connection|disconnected|has exceeded)|"
                         r"Socket error on client (\d+)")


def parse_show(text):
    """The set of streams a --show value names."""
    if isinstance(text, set):
        return text
    wanted = {w.strip() for w in (text or "").split(",") if w.strip()}
    bad = wanted - set(SHOW_CHOICES)
    if bad:
        raise argparse.ArgumentTypeError("unknown stream %s (choose from %s)" %
                                         (", ".join(sorted(bad)), ",".join(SHOW_CHOICES)))
    return set(SHOW_CHOICES) if "all" in wanted else wanted


def add_up_args(up):
    up.add_argument("--show", metavar="STREAMS", default=set(), type=parse_show,
                    help="also print these streams as they come: %s (comma-separated)" %
                    ",".join(SHOW_CHOICES))


def _ago(seconds):
    if seconds is None:
        return "-"
    if seconds < 60:
        return "%ds" % seconds
    if seconds < 3600:
        return "%dm%02ds" % (seconds // 60, seconds % 60)
    return "%dh%02dm" % (seconds // 3600, seconds % 3600 // 60)


class _Tail:
    """New complete lines of a growing file."""

    def __init__(self, path):
        self.path = path
        self.pos = 0
        self.rest = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.pos)
                data = f.read()
        except OSError:
            return []
        self.pos += len(data)
        data = self.rest + data
        *done, self.rest = data.split(b"\n")
        return [d.decode("utf-8", "replace").rstrip("\r") for d in done]


class LiveView:
    def __init__(self, sandbox, args, out=None):
        self.sb = sandbox
        self.out = out or sys.stdout
        self.tty = self.out.isatty()
        self.show = parse_show(getattr(args, "show", None))
        self.screen = self.tty and not self.show
        self.start = time.monotonic()
        self.started_wall = time.time()
        self.lock = threading.RLock()
        self.milestones = {}
        self.notes = []
        self.view = CloudView()
        self.client = None
        self.peers = []
        self.broker_clients = {}   # device client id -> connected (bool)
        self.subscriptions = set()
        self._seen = 0
        self._last_draw = 0.0
        self._last_line = 0.0
        self._last_poll = 0.0
        self._events = _Tail(sandbox.path(EVENTS_FILE))
        self._broker = _Tail(sandbox.path(BROKER_LOG))
        self._console_rest = ""
        os.makedirs(sandbox.path("/run"), exist_ok=True)
        self.traffic_path = sandbox.path(TRAFFIC_FILE)
        self.console_path = sandbox.path(CONSOLE_FILE)
        self._traffic = open(self.traffic_path, "a", buffering=1)
        self._console = open(self.console_path, "a", buffering=1)
        self._say("device root %s" % sandbox.root)
        self._say("line traffic -> %s" % self.traffic_path)
        self._say("service console -> %s" % self.console_path)
        if self.screen:
            self.out.write("\x1b[2J")

    # -- what the peers and the service say ----------------------------------------
    def printer(self, line_name, text):
        """The printer handed to the bench peers."""
        stamp = time.strftime("%H:%M:%S")
        with self.lock:
            self._traffic.write("%s [%s] %s\n" % (stamp, line_name, text))
            if line_name == "modem":
                # the modem is asked only by a service that has been loaded
                self._mark("library loaded")
                if MODEM_REGISTRATION.search(text) and self._registered():
                    self._mark("modem registered")
        if line_name == "bench":
            self._say(text)
        elif STREAMS.get(line_name, "lines") in self.show or line_name in self.show:
            self._emit("%s [%s] %s" % (stamp, line_name, text))

    def console(self, text):
        """New output of the service's console (any chunk size)."""
        if not text:
            return
        self._console.write(text)
        lines = (self._console_rest + text).split("\n")
        self._console_rest = lines.pop()
        for line in lines:
            line = line.rstrip("\r")
            for rx, name in CONSOLE_MARKS:
                if rx.search(line):
                    self._mark(name)
            if "console" in self.show and line.strip():
                self._emit("%s [console] %s" % (time.strftime("%H:%M:%S"), line))

    def _registered(self):
        """The simulated modem's own registration, when a peer exposes it."""
        for p in self.peers:
            state = getattr(p, "state", None)
            if state is not None and hasattr(state, "registered"):
                return bool(state.registered) and not getattr(state, "flight_mode", False)
        return True

    def _mark(self, name):
        if name in self.milestones:
            return
        self.milestones[name] = time.monotonic()
        if not self.screen:
            self._emit("%s [bench] %s (+%.1f s)" % (time.strftime("%H:%M:%S"), name,
                                                   self.milestones[name] - self.start))

    def _say(self, text):
        line = "%s [bench] %s" % (time.strftime("%H:%M:%S"), text)
        self.notes = (self.notes + [line])[-4:]
        if not self.screen:
            self._emit(line)

    def _emit(self, line):
        with self.lock:
            self.out.write(line + "\n")
            self.out.flush()

    # -- the cloud side -----------------------------------------------------------
    def attached(self, peers):
        """Called once the peers run: watches the broker they started."""
        self.peers = list(peers)
        path = self.sb.path(CLOUD_FILE)
        try:
            with open(path) as f:
                c = json.load(f)
            self.client = CloudClient(c["host"], int(c["port"]), c["user"], c["password"]).start()
        except (OSError, ValueError, KeyError, RuntimeError) as e:
            self._say("no cloud view: %s" % e)

    def _poll(self):
        for line in self._events.lines():
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("action") == "set_clock":
                self._mark("clock set")
            elif ev.get("action") == "shell" and "ip route add default" in ev.get("cmd", ""):
                self._mark("data call up")
        for line in self._broker.lines():
            m = BROKER_CONNECT.search(line)
            if m:
                self.broker_clients[m.group(1)] = True
                self._mark("broker connected")
                continue
            m = BROKER_SUBSCRIBE.search(line)
            if m:
                self.subscriptions.add(m.group(2))
                if len(self.subscriptions) >= 4:
                    self._mark("subscribed")
                continue
            m = BROKER_GONE.search(line)
            if m:
                cid = m.group(1) or m.group(2)
                if cid in self.broker_clients:
                    self.broker_clients[cid] = False
                    self.subscriptions.clear()
        if self.client:
            msgs = self.client.messages
            while self._seen < len(msgs):
                self.view.feed(msgs[self._seen])
                self._seen += 1
            if self.view.records:
                self._mark("first record")

    # -- the loop -----------------------------------------------------------------
    def tick(self):
        """Called often by the `up` loop; polls and redraws when it is time."""
        now = time.monotonic()
        if now - self._last_poll >= 0.5:
            self._last_poll = now
            self._poll()
        if self.screen:
            if now - self._last_draw >= 1.0:
                self._last_draw = now
                self.draw()
        elif now - self._last_line >= 5.0:
            self._last_line = now
            self._emit(self.compact_line())

    def close(self, keep=False):
        self._poll()
        if self.screen:
            self.draw()
        if self.client:
            self.client.stop()
        self._traffic.close()
        self._console.close()
        self._emit(self.compact_line())
        if keep:
            self._emit("%s [bench] sandbox kept at %s" % (time.strftime("%H:%M:%S"), self.sb.root))

    # -- rendering ----------------------------------------------------------------
    def _since(self, name):
        t = self.milestones.get(name)
        return None if t is None else t - self.start

    def session_text(self):
        if not self.broker_clients:
            return "not connected"
        up = [c for c, on in self.broker_clients.items() if on]
        if not up:
            return "disconnected"
        subs = len(self.subscriptions)
        return "connected as %s, %s" % (up[-1], "subscribed" if subs >= 4 else
                                        "%d of 4 subscriptions" % subs)

    def bike_lines(self, snap):
        pos = snap["position"]
        if pos is None:
            where = "no record yet"
        elif pos["source"] == "cell":
            where = "cell  MCC %s MNC %s LAC %s CID %s" % (pos["mcc"], pos["mnc"], pos["lac"],
                                                         pos["cell"])
        else:
            where = "GNSS  %.6f, %.6f  alt %s m" % (pos["latitude"], pos["longitude"],
                                                    pos["altitude"])
        bike = snap["bike"]
        if bike is None:
            state = "-"
        else:
            state = "%s, motor %s, light %s, %s" % (
                "on" if bike["on"] else "off", "LOCKED" if bike["motor_locked"] else "unlocked",
                "on" if bike["light_on"] else "off",
                "charging (%d)" % bike["charging"] if bike["charging"] else "not charging")
        bats = []
        for name, b in sorted(snap["batteries"].items()):
            parts = ["%s SoC %s%%" % (name, b.get("soc") if b.get("soc") is not None else "?")]
            for key, label in (("voltage", "V"), ("current", "I"), ("temperature", "T"),
                               ("capacity", "cap")):
                if b.get(key) is not None:
                    parts.append("%s %s" % (label, b[key]))
            bats.append(" ".join(parts))
        errs = ", ".join("%s 0x%04X" % (k, v) for k, v in sorted(snap["error_codes"].items()))
        return [
            "  position   %s" % where,
            "  odometer   %s   range %s" % (snap["odometer"] if snap["odometer"] is not None else "-",
                                            snap["range"] if snap["range"] is not None else "-"),
            "  batteries  %s" % ("; ".join(bats) if bats else "no battery record yet") +
            ("   backup %s" % snap["backup_voltage"] if snap["backup_voltage"] is not None else ""),
            "  signal     CSQ %s" % (snap["csq"] if snap["csq"] is not None else "-"),
            "  errors     %s" % (errs or "none reported"),
            "  bike       %s" % state,
        ]

    def screen_lines(self, width=100):
        now = time.monotonic()
        snap = self.view.snapshot(now)
        head = "IoT bench  %s  up %s   Ctrl-C stops" % (self.sb.root, _ago(now - self.start))
        lines = [head, "  files  %s  %s" % (self.traffic_path, self.console_path), "", "Start-up"]
        cells = []
        for name in MILESTONES:
            t = self._since(name)
            cells.append("%-17s %8s" % (name, "+%.1fs" % t if t is not None else "..."))
        for i in range(0, len(cells), 3):
            lines.append("  " + "   ".join(cells[i:i + 3]))
        lines += ["", "The bike as the cloud sees it%s" %
                  ("  (IMEI %s)" % snap["imei"] if snap["imei"] else "")]
        last = snap["records"][0] if snap["records"] else None
        lines.append("  online     %s   session %s" % (
            ("yes, last record %s ago (%s)" % (_ago(last["age"]), last["kind"])) if snap["online"]
            else ("no" + (", last record %s ago" % _ago(last["age"]) if last else "")),
            self.session_text()))
        lines += self.bike_lines(snap)
        lines += ["", "Last records"]
        recs = ["%s %s ago" % (r["kind"], _ago(r["age"])) for r in snap["records"][:6]]
        lines.append("  " + ("   ".join(recs) if recs else "none yet"))
        if snap["undecodable"]:
            u = snap["undecodable"][-1]
            lines.append("  !! undecodable %s: %s" % (u["kind"], u["error"]))
        lines += ["", "Commands (python3 -m bench cloud send --root %s lock on)" % self.sb.root]
        if not snap["commands"]:
            lines.append("  none sent yet")
        for c in snap["commands"][-5:]:
            if c["round_trip"] is None:
                fate = "waiting %s" % _ago(now - c["sent"])
            else:
                fate = "answered in %.2f s" % c["round_trip"]
                if c["result"] is not None:
                    fate += ", result %s" % c["result"]
            lines.append("  %-40s %s" % (c["detail"][:40], fate))
        lines += [""] + self.notes
        return [ln[:width] for ln in lines]

    def draw(self):
        width = shutil.get_terminal_size((100, 40)).columns
        text = "\x1b[H" + "".join(ln + "\x1b[K\n" for ln in self.screen_lines(width)) + "\x1b[J"
        with self.lock:
            self.out.write(text)
            self.out.flush()

    def compact_line(self):
        now = time.monotonic()
        snap = self.view.snapshot(now)
        done = [n for n in MILESTONES if n in self.milestones]
        pos = snap["position"]
        if pos is None:
            where = "no position"
        elif pos["source"] == "cell":
            where = "cell %s/%s %s" % (pos["mcc"], pos["mnc"], pos["cell"])
        else:
            where = "gnss %.5f,%.5f" % (pos["latitude"], pos["longitude"])
        bike = snap["bike"]
        bats = " ".join("%s:%s%%" % (k, b.get("soc")) for k, b in sorted(snap["batteries"].items()))
        last = snap["records"][0] if snap["records"] else None
        cmds = snap["commands"]
        rtt = [c["round_trip"] for c in cmds if c["round_trip"] is not None]
        parts = [
            "%s [live] +%ds" % (time.strftime("%H:%M:%S"), now - self.start),
            "start-up %d/%d%s" % (len(done), len(MILESTONES),
                                  "" if len(done) == len(MILESTONES) else
                                  " (next: %s)" % [n for n in MILESTONES if n not in done][0]),
            ("online, %s %s ago" % (last["kind"], _ago(last["age"]))) if snap["online"] else
            "offline",
            where,
            "odo %s" % (snap["odometer"] if snap["odometer"] is not None else "-"),
            "CSQ %s" % (snap["csq"] if snap["csq"] is not None else "-"),
            "bat %s" % (bats or "-"),
            "errors %s" % (",".join("%s=0x%X" % kv for kv in sorted(snap["error_codes"].items()))
                           or "none"),
            "lock %s" % ("-" if bike is None else ("locked" if bike["motor_locked"] else "unlocked")),
            "cmds %d%s" % (len(cmds), (" last %.2fs" % rtt[-1]) if rtt else ""),
        ]
        return " | ".join(parts)
