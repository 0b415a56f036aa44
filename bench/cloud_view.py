"""The bike as the cloud sees it: a model fed with the decoded uplinks of
bench.cloud_client (and the requests seen on the broker), for any front end
(the terminal live view, a web console).

    view = CloudView()
    for m in client.messages: view.feed(m)
    view.snapshot()   # plain dict, ready for printing or JSON

Only what the records carry is known here; what no record carried yet stays None.
"""

import collections
import time

from bench.cloud_client import CMD_NAMES

# Bits_Field8 of the tidy and common records
BIT_BIKE_ON, BIT_MOTOR_LOCKED, BIT_LIGHT_ON = 0x01, 0x02, 0x08
CHARGING_SHIFT = 6

# request topic word -> the response kind that answers it
RESPONSE_OF = {"cmd": "cmd_response", "ota": "ota_response", "extra_data": "extra_response",
               "battery": "battery_response"}
UNKNOWN_U8, UNKNOWN_U16, UNKNOWN_U32 = 0xFF, 0xFFFF, 0xFFFFFFFF


def _known(value, unknown):
    return None if value is None or value == unknown else value


class Command:
    """A request the cloud sent and what became of it."""

    def __init__(self, kind, req_id, sent, detail):
        self.kind = kind
        self.req_id = req_id
        self.sent = sent
        self.detail = detail
        self.answered = None
        self.result = None
        self.responses = 0

    @property
    def round_trip(self):
        return None if self.answered is None else self.answered - self.sent

    def as_dict(self):
        return {"kind": self.kind, "req_id": self.req_id, "detail": self.detail,
                "sent": self.sent, "round_trip": self.round_trip, "result": self.result,
                "responses": self.responses}


def _describe_request(word, raw):
    """A short text for a request record (hex-text payload already decoded to bytes)."""
    if word == "cmd" and len(raw) >= 13:
        cmd = int.from_bytes(raw[9:11], "little")
        return "%s (%d) %s" % (CMD_NAMES.get(cmd, "?"), cmd, raw[13:].hex(" ").upper())
    if word == "ota" and len(raw) >= 9:
        return "OTA target %d" % raw[8]
    return {"extra_data": "extra data", "battery": "battery details"}.get(word, word)


class CloudView:
    """State of one bike, built only from what reached the cloud."""

    def __init__(self, history=8, commands=8, clock=time.monotonic):
        self.clock = clock
        self.imei = None
        self.last = {}             # kind -> Uplink
        self.records = collections.deque(maxlen=history)
        self.counts = collections.Counter()
        self.errors = collections.deque(maxlen=4)  # undecodable uplinks
        self.position = None       # dict: source "gnss"/"cell" and its fields
        self.odometer = None
        self.range = None
        self.csq = None
        self.backup_voltage = None
        self.bits = None
        self.error_codes = {}      # where -> code (non-zero, known)
        self.batteries = {}        # slot or address -> dict
        self.battery_number = None
        self.interval = {}         # kind -> configured interval
        self.commands = collections.OrderedDict()
        self._max_commands = commands

    # -- feeding -------------------------------------------------------------------
    def feed(self, m):
        """Takes one bench.cloud_client.Uplink."""
        if m.imei and m.kind != "other":
            self.imei = self.imei or m.imei
        if m.kind == "request":
            self._request(m)
            return
        if m.kind == "other":
            return
        if m.error:
            self.errors.append((m.time, m.kind, m.error))
            return
        self.last[m.kind] = m
        self.records.append(m)
        self.counts[m.kind] += 1
        f = m.fields
        handler = getattr(self, "_on_" + m.kind, None)
        if handler:
            handler(f)
        if m.req_id is not None:
            self._response(m)

    def _on_tidy(self, f):
        if f["from_cell"]:
            self.position = {"source": "cell", "mcc": f["mcc"], "mnc": f["mnc"],
                             "lac": f["lac_id"], "cell": f["cell_id"]}
        else:
            self.position = {"source": "gnss", "latitude": f["latitude"],
                             "longitude": f["longitude"], "altitude": f["altitude"]}
        self._common_fields(f)
        self.backup_voltage = f["backup_voltage"]
        for key in ("error1", "error2"):
            if f[key]:
                self.error_codes["bus " + key[-1]] = f[key]
        self.interval["tidy"] = f["interval"]

    def _on_common(self, f):
        if f["latitude"] != -1 or f["longitude"] != -1:
            self.position = {"source": "gnss", "latitude": f["latitude"] / 1e6,
                             "longitude": f["longitude"] / 1e6, "altitude": f["altitude"]}
        elif self.position is None or self.position["source"] == "cell":
            self.position = {"source": "cell", "mcc": f["mcc"], "mnc": f["mnc"],
                             "lac": f["lac_id"], "cell": f["cell_id"]}
        self._common_fields(f)
        self.backup_voltage = f["backup_voltage"]
        code = _known(f["error_status"], UNKNOWN_U32)
        if code:
            self.error_codes["motor"] = code
        self.battery_number = _known(f["battery_number"], UNKNOWN_U8)
        for i, b in enumerate(f["batteries"], 1):
            if b["soc"] == UNKNOWN_U8 and b["voltage"] == UNKNOWN_U16:
                continue
            slot = self.batteries.setdefault("#%d" % i, {})
            slot.update(soc=_known(b["soc"], UNKNOWN_U8), voltage=_known(b["voltage"], UNKNOWN_U16),
                        current=b["current"] if b["current"] != -1 else None,
                        temperature=_known(b["temperature"], UNKNOWN_U8))
            err = _known(b["error"], UNKNOWN_U16)
            if err:
                self.error_codes["battery %d" % i] = err
        self.interval["common"] = f["interval"]

    def _on_battery(self, f):
        self._battery_at(f, f["capacity"])
        self.interval["battery"] = f["interval"]

    def _on_battery_response(self, f):
        self._battery_at(f, f["capacity_left"])

    def _battery_at(self, f, capacity):
        """A battery record or response: the slot named by the battery's bus address."""
        slot = self.batteries.setdefault("0x%02X" % f["address"], {})
        slot.update(soc=_known(f["soc"], UNKNOWN_U16), voltage=_known(f["voltage"], UNKNOWN_U16),
                    current=f["current"] if f["current"] != -1 else None,
                    temperature=_known(f["temperature"], UNKNOWN_U16),
                    capacity=_known(capacity, UNKNOWN_U16))

    def _common_fields(self, f):
        self.csq = f["csq"]
        self.odometer = _known(f["odo"], UNKNOWN_U32)
        self.range = _known(f["odorange"], UNKNOWN_U16)
        self.bits = f["bits"]

    def _request(self, m):
        word = m.topic.split("/")[4]
        try:
            raw = bytes.fromhex(m.payload.decode("ascii"))
        except (UnicodeDecodeError, ValueError):
            raw = b""
        self.commands[m.req_id] = Command(word, m.req_id, m.time, _describe_request(word, raw))
        while len(self.commands) > self._max_commands:
            self.commands.popitem(last=False)

    def _response(self, m):
        c = self.commands.get(m.req_id)
        if c is None or RESPONSE_OF.get(c.kind) != m.kind:
            return
        c.responses += 1
        if c.answered is None:
            c.answered = m.time
            if "result" in m.fields:
                c.result = m.fields["result"]
            elif "body" in m.fields:
                c.result = m.fields["body"]

    # -- reading -------------------------------------------------------------------
    def last_record_age(self, now=None):
        if not self.records:
            return None
        return (now if now is not None else self.clock()) - self.records[-1].time

    def online(self, now=None):
        """True when the last record came within two tidy intervals (at least 60 s)."""
        age = self.last_record_age(now)
        if age is None:
            return False
        return age <= max(60, 2 * (self.interval.get("tidy") or 30))

    def bike_state(self):
        if self.bits is None:
            return None
        return {"on": bool(self.bits & BIT_BIKE_ON), "motor_locked": bool(self.bits & BIT_MOTOR_LOCKED),
                "light_on": bool(self.bits & BIT_LIGHT_ON), "charging": self.bits >> CHARGING_SHIFT}

    def snapshot(self, now=None):
        now = now if now is not None else self.clock()
        return {
            "imei": self.imei,
            "online": self.online(now),
            "last_record_age": self.last_record_age(now),
            "position": self.position,
            "odometer": self.odometer,
            "range": self.range,
            "csq": self.csq,
            "backup_voltage": self.backup_voltage,
            "bike": self.bike_state(),
            "error_codes": dict(self.error_codes),
            "batteries": {k: dict(v) for k, v in self.batteries.items()},
            "battery_number": self.battery_number,
            "records": [{"kind": m.kind, "age": now - m.time} for m in reversed(self.records)],
            "counts": dict(self.counts),
            "commands": [c.as_dict() for c in self.commands.values()],
            "undecodable": [{"kind": k, "error": e, "age": now - t} for t, k, e in self.errors],
        }
