"""The cloud's view of a whole fleet: one MQTT client watching every bike's uplinks and sending
requests to one bike, a selection or all of them, with per request the number answered and the
round trips (publish to response, as the cloud sees them).

Uplinks are decoded by bench.cloud_client's own decoder; only the latest of each kind is kept
per bike, so a long run does not grow.
"""

import itertools
import threading
import time
import types

import paho.mqtt.client as mqtt

from bench.cloud import _send_spec
from bench.cloud_client import PREFIX, CloudClient, Uplink, command_request, id_request
from bench.web_console import TOPIC_WORDS, BadRequest, check_request

KEEP_COMMANDS = 50  # the newest requests shown with their round trips


def percentile(values, p):
    """The P-th percentile (nearest rank) of VALUES, None for none."""
    if not values:
        return None
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return v[k]


class FleetCommand:
    def __init__(self, number, label, targets):
        self.number = number
        self.label = label
        self.targets = list(targets)
        self.sent = {}       # imei -> wall time of the publish
        self.answered = {}   # imei -> (wall time, answer: body hex text or result)
        self.created = time.time()

    def round_trips(self):
        return [self.answered[i][0] - self.sent[i] for i in self.answered if i in self.sent]

    def summary(self):
        rt = self.round_trips()
        results = {}
        for _t, r in self.answered.values():
            results[str(r)] = results.get(str(r), 0) + 1
        return {"number": self.number, "label": self.label, "sent_at": self.created,
                "targets": len(self.targets), "sent": len(self.sent),
                "answered": len(self.answered), "results": results,
                "p50": percentile(rt, 50), "p90": percentile(rt, 90), "p99": percentile(rt, 99),
                "max": max(rt) if rt else None, "round_trips": sorted(round(x, 4) for x in rt)}


class FleetCloud:
    def __init__(self, host, port, user, password):
        self.host, self.port = host, port
        self.lock = threading.Lock()
        self.bikes = {}          # imei -> {"records": {kind: wall time}, "last": kind, ...}
        self.commands = []
        self._by_req = {}        # req_id -> (FleetCommand, imei)
        self._numbers = itertools.count(1)
        self._prefix = "f%x" % (int(time.time() * 1000) & 0xFFFFFF)
        self._subscribed = threading.Event()
        self.uplinks = 0
        self.client = mqtt.Client(client_id="bench-fleet-cloud-%s" % self._prefix,
                                  clean_session=True)
        self.client.username_pw_set(user, password)
        self.client.max_inflight_messages_set(2000)  # a request to all is not held back here
        self.client.reconnect_delay_set(1, 2)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: self._subscribed.set()

    # connect, subscribe to everything below the prefix, stop: as the one-bike cloud client
    _on_connect = CloudClient._on_connect
    stop = CloudClient.stop

    def start(self, timeout=20.0):
        return CloudClient.start(self, timeout)

    def _on_message(self, client, userdata, msg):
        now = time.time()
        up = Uplink(msg.topic, bytes(msg.payload))
        if not up.imei or up.kind in ("request", "other"):
            return
        with self.lock:
            self.uplinks += 1
            b = self.bikes.setdefault(up.imei, {"records": {}, "last": None, "last_time": None,
                                                "position": None, "battery": None,
                                                "errors": 0})
            b["records"][up.kind] = now
            b["last"], b["last_time"] = up.kind, now
            if up.error:
                b["errors"] += 1
                return
            f = up.fields
            if up.kind == "tidy":
                if f.get("from_cell"):
                    b["position"] = {"source": "cell", "cell_id": f.get("cell_id"), "time": now}
                else:
                    b["position"] = {"source": "gnss", "latitude": f["latitude"],
                                     "longitude": f["longitude"], "time": now}
            elif up.kind == "common":
                bat = f.get("batteries") or [{}]
                if f.get("battery_number", 0) >= 1:
                    b["battery"] = {"soc": bat[0].get("soc"), "voltage": bat[0].get("voltage"),
                                    "time": now}
                if f.get("latitude") or f.get("longitude"):
                    b["position"] = {"source": "gnss", "latitude": f["latitude"] / 1e6,
                                     "longitude": f["longitude"] / 1e6, "time": now}
            elif up.kind == "battery_response":
                b["battery"] = {"soc": f.get("soc"), "voltage": f.get("voltage"), "time": now}
            elif up.kind == "battery":
                if f.get("address") in (None, 0, 1, 0x11):
                    b["battery"] = {"soc": f.get("soc"), "voltage": f.get("voltage"), "time": now}
            if up.req_id and up.req_id in self._by_req:
                cmd, imei = self._by_req[up.req_id]
                if imei == up.imei and imei not in cmd.answered:
                    # the answer: a command's body (hex), else its result
                    cmd.answered[imei] = (now, f.get("body", f.get("result")))

    # -- requests -----------------------------------------------------------------
    def send(self, what, args, imeis, label=None):
        """Publishes one request to every IMEI; returns the FleetCommand that counts answers."""
        args = check_request(what, args)
        if what in ("ota", "switch"):
            raise BadRequest("%s is not sent to a fleet from here" % what)
        if not imeis:
            raise BadRequest("no bike chosen")
        kind, a, b = _send_spec(types.SimpleNamespace(what=what, args=args))
        record = command_request(a, b) if kind == "cmd" else id_request()
        kind = TOPIC_WORDS.get(kind, kind)
        text = record.hex().upper()
        with self.lock:
            cmd = FleetCommand(next(self._numbers), label or " ".join([what] + args), imeis)
            self.commands.append(cmd)
            del self.commands[:-KEEP_COMMANDS]
            for i, imei in enumerate(imeis):
                req_id = "%s-%d-%d" % (self._prefix, cmd.number, i)
                self._by_req[req_id] = (cmd, imei)
            live = {c.number for c in self.commands}
            for k in [k for k, (c, _i) in self._by_req.items() if c.number not in live]:
                del self._by_req[k]
        for i, imei in enumerate(imeis):
            req_id = "%s-%d-%d" % (self._prefix, cmd.number, i)
            topic = "%s%s/%s/request/%s" % (PREFIX, imei, kind, req_id)
            with self.lock:
                cmd.sent[imei] = time.time()
            self.client.publish(topic, text, qos=1)
        return cmd

    def wait_answered(self, cmd, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(cmd.answered) >= len(cmd.targets):
                    return True
            time.sleep(0.1)
        return False

    def snapshot(self):
        with self.lock:
            bikes = {i: dict(b, records=dict(b["records"])) for i, b in self.bikes.items()}
            commands = [c.summary() for c in self.commands]
        return bikes, commands
