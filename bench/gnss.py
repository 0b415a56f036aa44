"""The GNSS receiver of the modem simulator: the LOC face of run/modem.sock.

It answers the location client's requests (loc_open, loc_register_mask,
loc_req start 0x22 / stop 0x23, loc_close; see platform/modem/PROTOCOL.md) and,
while a client has a started session, sends one NMEA sentence per indication
(event 0x26), one epoch (one GGA and the sentences around it) a second.

Sources of sentences:
* replay(path): a receiver capture, line by line at its own rhythm;
* ride(waypoints, ...): a synthetic ride along waypoints with a chosen
  satellite count and SNRs (parked is a ride that does not move);
* freeze(): the position stops changing (the last epoch is sent again);
* lose_fix(): no fix (empty GGA, RMC void, satellites without SNR);
* silence(): the receiver sends nothing while its session runs (a receiver
  that went quiet after a modem or location-service restart).

Written from the NMEA format and the documented protocol only.
"""

import math
import os
import threading
import time

REQ_START, REQ_STOP = 0x22, 0x23
EVT_NMEA = 0x26
EARTH_M_PER_DEG = 111320.0

# A short loop through a town centre (latitude, longitude), used by --ride city.
ROUTES = {
    "city": [(52.370216, 4.895168), (52.372800, 4.900500), (52.368900, 4.904300),
             (52.366100, 4.897800), (52.370216, 4.895168)],
    "park": [(48.117300, 11.516667)],
}


def checksum(body):
    x = 0
    for ch in body.encode("ascii"):
        x ^= ch
    return x


def sentence(body):
    """'$' + BODY + '*' + two upper-case checksum digits."""
    return "$%s*%02X" % (body, checksum(body))


def fmt_lat(lat):
    a = abs(lat)
    d = int(a)
    return "%02d%09.6f" % (d, (a - d) * 60.0), "N" if lat >= 0 else "S"


def fmt_lon(lon):
    a = abs(lon)
    d = int(a)
    return "%03d%09.6f" % (d, (a - d) * 60.0), "E" if lon >= 0 else "W"


def text_to_e6(text, d):
    """Degrees and minutes text to millionths of a degree, rounded."""
    return int(round((int(text[:d]) + float(text[d:]) / 60.0) * 1e6))


def talker_and_type(line):
    if len(line) < 6 or line[0] != "$":
        return None, None
    return line[1:3], line[3:6]


class Capture:
    """A capture file cut into epochs: each epoch ends before the next GGA of
    the capture's leading talker (GP when the capture has one)."""

    def __init__(self, path):
        with open(path, errors="replace") as f:
            lines = [l.strip() for l in f if l.startswith("$")]
        ggas = [talker_and_type(l)[0] for l in lines if talker_and_type(l)[1] == "GGA"]
        lead = "GP" if "GP" in ggas else (ggas[0] if ggas else None)
        self.epochs = []
        cur = []
        for l in lines:
            t, kind = talker_and_type(l)
            if kind == "GGA" and t == lead and any(talker_and_type(c) == (lead, "GGA") for c in cur):
                self.epochs.append(cur)
                cur = []
            cur.append(l)
        if cur:
            self.epochs.append(cur)
        if lead is None:  # no GGA at all: ten sentences a second
            self.epochs = [lines[i:i + 10] for i in range(0, len(lines), 10)]
        self.path = path


class Ride:
    """Positions along WAYPOINTS at SPEED_KMH (back to the start at the end)."""

    def __init__(self, waypoints, speed_kmh=15.0, satellites=8, snrs=None, altitude=12.5,
                 jitter=True):
        self.points = list(waypoints)
        self.speed = float(speed_kmh)
        self.satellites = int(satellites)
        base = [38, 42, 35, 31, 29, 44, 26, 33, 40, 36, 22, 30]
        self.snrs = list(snrs) if snrs else [base[i % len(base)] for i in range(self.satellites)]
        self.altitude = altitude
        self.jitter = jitter
        self.t = 0.0
        legs = []
        for a, b in zip(self.points, self.points[1:]):
            dy = (b[0] - a[0]) * EARTH_M_PER_DEG
            dx = (b[1] - a[1]) * EARTH_M_PER_DEG * math.cos(math.radians(a[0]))
            legs.append((a, b, math.hypot(dx, dy), math.degrees(math.atan2(dx, dy)) % 360))
        self.legs = legs
        self.length = sum(l[2] for l in legs)

    def position(self, t):
        """(lat, lon, course) after T seconds."""
        if self.speed <= 0 or self.length <= 0:
            return self.points[0][0], self.points[0][1], 0.0
        s = (self.speed / 3.6 * t) % self.length
        for a, b, d, course in self.legs:
            if s <= d:
                f = s / d if d else 0.0
                return a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, course
            s -= d
        a, b, _, course = self.legs[-1]
        return b[0], b[1], course

    def epoch(self, utc, n):
        lat, lon, course = self.position(self.t)
        self.t += 1.0
        if self.jitter and (self.speed <= 0 or self.length <= 0):
            # a parked receiver's position wanders by a few centimetres
            lat += (n % 3 - 1) * 1.5e-6
        return fix_epoch(utc, lat, lon, course, self.speed, self.satellites, self.snrs,
                         self.altitude)


def gsv_cycle(prns, snrs):
    """GSV sentences, four satellites each; an SNR of None is sent empty."""
    total = max(1, (len(prns) + 3) // 4)
    out = []
    for k in range(total):
        body = "GPGSV,%d,%d,%02d" % (total, k + 1, len(prns))
        for i in range(k * 4, min(len(prns), k * 4 + 4)):
            snr = "" if snrs[i] is None else "%02d" % snrs[i]
            body += ",%02d,%02d,%03d,%s" % (prns[i], 20 + (i * 7) % 60, (i * 37) % 360, snr)
        out.append(sentence(body))
    return out


def fix_epoch(utc, lat, lon, course, speed_kmh, sats, snrs, altitude):
    hms = time.strftime("%H%M%S", utc) + ".00"
    date = time.strftime("%d%m%y", utc)
    la, ns = fmt_lat(lat)
    lo, ew = fmt_lon(lon)
    knots = speed_kmh / 1.852
    prns = [3 + 2 * i for i in range(sats)]
    used = ",".join("%02d" % p for p in prns[:12]) + "," * (12 - min(12, sats))
    return [
        sentence("GPGGA,%s,%s,%s,%s,%s,1,%02d,0.9,%.1f,M,46.9,M,," % (hms, la, ns, lo, ew, sats,
                                                                     altitude)),
        sentence("GPRMC,%s,A,%s,%s,%s,%s,%.1f,%.1f,%s,,,A" % (hms, la, ns, lo, ew, knots, course,
                                                            date)),
        sentence("GPVTG,%.1f,T,,M,%.1f,N,%.1f,K,A" % (course, knots, speed_kmh)),
        sentence("GPGSA,A,3,%s,1.8,0.9,1.5" % used),
    ] + gsv_cycle(prns, snrs) + [
        sentence("GPGLL,%s,%s,%s,%s,%s,A,A" % (la, ns, lo, ew, hms)),
    ]


def no_fix_epoch(utc):
    hms = time.strftime("%H%M%S", utc) + ".00"
    return [sentence("GPGGA,%s,,,,,0,00,,,M,,M,," % hms),
            sentence("GPRMC,%s,V,,,,,,,,,,N" % hms),
            sentence("GPVTG,,T,,M,,N,,K,N"),
            sentence("GPGSA,A,1,,,,,,,,,,,,,,,")] + gsv_cycle([5, 9, 14], [None, None, None])


class _Client:
    def __init__(self, conn, cid):
        self.conn = conn
        self.cid = cid
        self.mask = None
        self.started = False


class GnssFeed:
    def __init__(self, printer=None, source=None):
        self.printer = printer or (lambda line, text: None)
        self.lock = threading.RLock()
        self.clients = {}
        self.next_client = 1
        self.requests = []       # (monotonic, op, msg, req) as received
        self.sent = []           # (monotonic, sentence) of the last epochs
        self.epochs = 0          # epochs sent while a session ran
        self.frozen = None       # the epoch repeated while frozen
        self.no_fix = False
        self.silent = False      # session running, nothing sent
        self.source = None
        self.replay_pos = 0
        self.loop = False
        self.interval = 1.0      # seconds between epochs
        self._stop = threading.Event()
        self._thread = None
        self.set_source(source if source is not None else Ride(ROUTES["park"], speed_kmh=0))
        # Until told otherwise the receiver hears satellites but has no fix (the
        # bike indoors): the reports fall back to the cell as they would.
        self.no_fix = source is None

    # -- sources --------------------------------------------------------------
    def set_source(self, src, epochs_per_s=1.0):
        with self.lock:
            self.source = src
            self.interval = 1.0 / epochs_per_s
            self.replay_pos = 0
            self.frozen = None
            self.no_fix = False

    def replay(self, path, loop=False, epochs_per_s=1.0):
        """Plays a capture from its start, one epoch a second (or faster for tests)."""
        self.set_source(Capture(path), epochs_per_s)
        self.loop = loop
        self.log("replaying %s (%d epochs)" % (os.path.basename(path), len(self.source.epochs)))

    def ride(self, waypoints, speed_kmh=15.0, satellites=8, snrs=None, altitude=12.5):
        self.set_source(Ride(waypoints, speed_kmh, satellites, snrs, altitude))

    def park(self, point=None, satellites=8, snrs=None):
        self.set_source(Ride([point or ROUTES["park"][0]], 0, satellites, snrs))

    def freeze(self, on=True):
        with self.lock:
            self.frozen = [] if on else None

    def lose_fix(self, on=True):
        with self.lock:
            self.no_fix = on

    def silence(self, on=True):
        with self.lock:
            self.silent = on
        self.log("receiver %s" % ("silent" if on else "sending again"))

    def replay_done(self):
        with self.lock:
            return isinstance(self.source, Capture) and self.replay_pos >= len(self.source.epochs)

    # -- the modem socket's LOC face --------------------------------------------
    def handle(self, conn, m):
        op = m.get("op")
        self.requests.append((time.monotonic(), op, m.get("msg"), m.get("req")))
        with self.lock:
            if op == "loc_open":
                cid = self.next_client
                self.next_client += 1
                c = _Client(conn, cid)
                c.mask = m.get("event_mask")
                self.clients[(id(conn), cid)] = c
                return {"client": cid}
            c = self.clients.get((id(conn), m.get("client")))
            if c is None:
                return {"err": -2}
            if op == "loc_register_mask":
                c.mask = m.get("event_mask")
                return {}
            if op == "loc_close":
                del self.clients[(id(conn), c.cid)]
                return {}
            if op == "loc_req":
                msg = m.get("msg")
                req = m.get("req") or {}
                if msg == REQ_START:
                    if req.get("session_id") != 1:
                        return {"err": -4}
                    c.started = True
                    self.log("navigation started (client %d)" % c.cid)
                    self._ensure_thread()
                    return {}
                if msg == REQ_STOP:
                    c.started = False
                    self.log("navigation stopped (client %d)" % c.cid)
                    return {}
        return {"err": -4}

    def connection_closed(self, conn):
        with self.lock:
            for k in [k for k in self.clients if k[0] == id(conn)]:
                del self.clients[k]

    def started(self):
        with self.lock:
            return any(c.started for c in self.clients.values())

    def wait_started(self, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.started():
                return True
            time.sleep(0.05)
        return False

    def log(self, text):
        self.printer("gnss", text)

    # -- pacing ---------------------------------------------------------------
    def _ensure_thread(self):
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(2)

    def _next_epoch(self):
        utc = time.gmtime()
        with self.lock:
            if self.silent:
                return []
            if self.no_fix:
                return no_fix_epoch(utc)
            if self.frozen:
                return list(self.frozen)
            src = self.source
            if isinstance(src, Capture):
                if self.replay_pos >= len(src.epochs):
                    if not self.loop:
                        return []
                    self.replay_pos = 0
                lines = src.epochs[self.replay_pos]
                self.replay_pos += 1
            else:
                lines = src.epoch(utc, self.epochs)
            if self.frozen is not None:  # freeze asked: this epoch is the one kept
                self.frozen = list(lines)
            return lines

    def _run(self):
        tick = time.monotonic()
        while not self._stop.is_set():
            tick += self.interval
            delay = tick - time.monotonic()
            if delay > 0:
                self._stop.wait(delay)
            else:
                tick = time.monotonic()
            with self.lock:
                targets = [c for c in self.clients.values() if c.started]
            if not targets:
                continue
            lines = self._next_epoch()
            if not lines:
                continue
            self.epochs += 1
            now = time.monotonic()
            self.sent.extend((now, line) for line in lines)
            for c in targets:  # one indication per sentence, the epoch's burst in one write
                c.conn.send_many([{"ind": "loc", "client": c.cid, "evt": EVT_NMEA, "nmea": line}
                                  for line in lines])
            del self.sent[:-2000]


def parse_route(text):
    """ROUTE of `bench up --ride`: a capture file, a route name (city, park),
    or waypoints "lat,lon;lat,lon[;...]"."""
    if os.path.isfile(text):
        return ("replay", text)
    if text in ROUTES:
        return ("ride", ROUTES[text])
    pts = []
    for part in text.split(";"):
        lat, lon = part.split(",")
        pts.append((float(lat), float(lon)))
    return ("ride", pts)
