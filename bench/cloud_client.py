"""The cloud's side of the bike's MQTT link, for tests and for a person.

Decodes every uplink record into named fields (its own decoder, written from
the documented layouts: little-endian numbers, hex-text payloads) and builds
every downlink request.
"""

import itertools
import re
import socket
import struct
import threading
import time

import paho.mqtt.client as mqtt

IOT_VERSION = 0x0F000301
PREFIX = "pt/ebike/devices/"

CMD_NAMES = {
    1: "BIKE_CONTROL", 2: "MOTOR_LOCK", 3: "FLASH_LIGHT_CONTROL", 4: "SPEAKER_CONTROL",
    1001: "DIAGNOSIS", 1002: "COMMON_REPORT_INTERVAL", 1003: "TIDY_REPORT_INTERVAL",
    1004: "SWITCH_SERVERS", 1005: "SLEEP_INTERVAL", 1006: "BATTERY_REPORT_INTERVAL",
}
EVENT_NAMES = {1: "tilt", 2: "moved_while_locked", 3: "low_power_shutdown",
               4: "broker_settings_put_back"}

_HEX = re.compile(r"^(?:[0-9A-F]{2})*$")


class DecodeError(ValueError):
    pass


def _need(raw, n, what):
    if len(raw) != n:
        raise DecodeError("%s: %d bytes, expected %d" % (what, len(raw), n))


def _u(raw, off, fmt):
    return struct.unpack_from("<" + fmt, raw, off)[0]


def _data_header(raw):
    return {"header0": raw[0], "source": raw[1], "id": raw[2:6].hex().upper()}


def _text(b):
    return bytes(b).split(b"\0", 1)[0].decode("latin-1")


def decode_tidy(raw):
    _need(raw, 34, "tidy")
    f = _data_header(raw)
    f["from_cell"] = raw[1] == 1
    if f["from_cell"]:
        f.update(mcc=_u(raw, 6, "i"), mnc=_u(raw, 10, "i"), lac_id=_u(raw, 14, "H"),
                 cell_id=_u(raw, 16, "H"))
    else:
        f.update(latitude=_u(raw, 6, "i") / 1e6, longitude=_u(raw, 10, "i") / 1e6,
                 altitude=_u(raw, 14, "H"), snr_sum=_u(raw, 16, "H"))
    f.update(csq=raw[18], odo=_u(raw, 19, "I"), odorange=_u(raw, 23, "H"),
             backup_voltage=_u(raw, 25, "H"), bits=raw[27], error1=_u(raw, 28, "H"),
             error2=_u(raw, 30, "H"), interval=_u(raw, 32, "H"))
    return f


def decode_battery_data(raw):
    _need(raw, 19, "battery data")
    f = _data_header(raw)
    f.update(address=raw[6], capacity=_u(raw, 7, "H"), soc=_u(raw, 9, "H"),
             voltage=_u(raw, 11, "H"), current=_u(raw, 13, "h"), temperature=_u(raw, 15, "H"),
             interval=_u(raw, 17, "H"))
    return f


def decode_event(raw):
    _need(raw, 11, "event")
    f = _data_header(raw)
    f.update(event=raw[6], event_name=EVENT_NAMES.get(raw[6], "?"), value=_u(raw, 7, "H"),
             threshold=_u(raw, 9, "H"))
    return f


def _cloud_header(raw):
    return {"version": _u(raw, 0, "I"), "id": raw[4:8].hex().upper()}


def decode_common(raw):
    _need(raw, 108, "common")
    f = _cloud_header(raw)
    f.update(length=_u(raw, 8, "H"), latitude=_u(raw, 10, "i"), longitude=_u(raw, 14, "i"),
             altitude=_u(raw, 18, "H"), snr_sum=_u(raw, 20, "H"), csq=raw[22],
             odo=_u(raw, 23, "I"), odorange=_u(raw, 27, "H"), error_status=_u(raw, 29, "I"),
             motor_power=_u(raw, 33, "H"), human_power=_u(raw, 35, "H"),
             speed=_u(raw, 37, "H"), cadence=_u(raw, 39, "H"), support_level=raw[41],
             backup_voltage=_u(raw, 46, "H"), bits=raw[58], alarm_bits=raw[59],
             mcc=_u(raw, 60, "i"), mnc=_u(raw, 64, "i"), cell_id=_u(raw, 68, "i"),
             lac_id=_u(raw, 72, "i"), battery_number=raw[77], interval=_u(raw, 106, "H"))
    f["batteries"] = [
        dict(soc=raw[48], voltage=_u(raw, 49, "H"), current=_u(raw, 51, "h"),
             temperature=raw[53], charging=raw[76], error=_u(raw, 100, "H")),
        dict(soc=raw[78], voltage=_u(raw, 79, "H"), current=_u(raw, 81, "h"),
             temperature=raw[88], charging=raw[87], error=_u(raw, 102, "H")),
        dict(soc=raw[89], voltage=_u(raw, 90, "H"), current=_u(raw, 92, "h"),
             temperature=raw[99], charging=raw[98], error=_u(raw, 104, "H")),
    ]
    return f


def decode_cmd_response(raw):
    if len(raw) < 13:
        raise DecodeError("command response: %d bytes" % len(raw))
    f = _cloud_header(raw)
    n = _u(raw, 11, "H")
    if len(raw) != 13 + n:
        raise DecodeError("command response: %d bytes for a body of %d" % (len(raw), n))
    body = raw[13:]
    f.update(target=raw[8], cmd=_u(raw, 9, "H"), cmd_name=CMD_NAMES.get(_u(raw, 9, "H"), "?"),
             length=n, body=body.hex().upper())
    if n >= 1:
        f["result"] = body[0] | ((body[1] << 8) if n >= 2 else 0)
    return f


def decode_ota_response(raw):
    _need(raw, 11, "ota response")
    f = _cloud_header(raw)
    f.update(target=raw[8], result=raw[9], pad=raw[10])
    return f


def decode_extra_response(raw):
    _need(raw, 204, "extra-data response")
    f = _cloud_header(raw)
    f.update(length=_u(raw, 8, "H"), mc_software=raw[10:14].hex().upper(),
             mc_boot=raw[14:18].hex().upper(), iccid=raw[18:28].hex().upper(),
             mc_serial=raw[28:52].hex().upper(), tag=raw[52:58].decode("latin-1"),
             display_software=raw[58:62].hex().upper(), display_model=raw[62:82].hex().upper(),
             display_branch=raw[82:112].hex().upper(), mc_model=raw[112:132].hex().upper(),
             mc_branch=raw[132:162].hex().upper(), gd_software=raw[162:166].hex().upper(),
             ble_software=raw[166:170].hex().upper(), order_number=_text(raw[170:191]),
             backup_model=_text(raw[191:201]), backup_capacity=_u(raw, 201, "H"),
             module_version=raw[203])
    return f


def decode_battery_response(raw):
    _need(raw, 84, "battery response")
    f = _data_header(raw)
    f.update(address=raw[6], manufacturer=raw[7:17].hex().upper(), model=raw[17:27].hex().upper(),
             manufacture_date=raw[27:31].hex().upper(), sn=raw[31:55].hex().upper(),
             protocol=raw[55:59].hex().upper(), sw_version=raw[59:63].hex().upper(),
             hw_version=raw[63:67].hex().upper(), health=raw[67],
             full_capacity=_u(raw, 68, "H"), capacity_left=_u(raw, 70, "H"),
             cycle_count=_u(raw, 72, "H"), last_charged=_u(raw, 74, "H"), soc=_u(raw, 76, "H"),
             voltage=_u(raw, 78, "H"), current=_u(raw, 80, "h"), temperature=_u(raw, 82, "H"))
    return f


# topic words after the IMEI -> (kind, decoder)
DECODERS = {
    ("tidy", "data"): ("tidy", decode_tidy),
    ("battery", "data"): ("battery", decode_battery_data),
    ("evt", "data"): ("event", decode_event),
    ("common", "data"): ("common", decode_common),
    ("cmd", "response"): ("cmd_response", decode_cmd_response),
    ("ota", "response"): ("ota_response", decode_ota_response),
    ("extra_data", "response"): ("extra_response", decode_extra_response),
    ("battery", "response"): ("battery_response", decode_battery_response),
}


class Uplink:
    """One message seen on the broker, decoded."""

    def __init__(self, topic, payload):
        self.time = time.monotonic()
        self.topic = topic
        self.payload = payload
        self.imei = self.kind = self.req_id = None
        self.raw = b""
        self.fields = {}
        self.error = None
        parts = topic.split("/")
        if not topic.startswith(PREFIX) or len(parts) < 5:
            self.kind = "other"
            return
        self.imei = parts[3]
        words = (parts[4], parts[5] if len(parts) > 5 else "")
        if words[1] == "request":
            self.kind = "request"
            self.req_id = "/".join(parts[6:])
            return
        kind_dec = DECODERS.get(words)
        if not kind_dec:
            self.kind = "other"
            return
        self.kind, decoder = kind_dec
        if words[1] == "response":
            self.req_id = "/".join(parts[6:])
        try:
            text = payload.decode("ascii")
        except UnicodeDecodeError:
            self.error = "payload is not text"
            return
        if not _HEX.match(text):
            self.error = "payload is not upper-case hex text of even length"
            return
        self.raw = bytes.fromhex(text)
        try:
            self.fields = decoder(self.raw)
        except DecodeError as e:
            self.error = str(e)

    def __repr__(self):
        return "Uplink(%s %s %s)" % (self.kind, self.req_id or "", self.error or self.fields)

    def describe(self):
        head = "%s %s" % (self.kind, self.topic)
        if self.error:
            return "%s  !! %s: %s" % (head, self.error, self.payload[:80])
        if self.kind == "request":
            return "%s  %s" % (head, self.payload.decode("latin-1")[:80])
        return "%s  %s" % (head, " ".join(
            "%s=%s" % (k, ("0x%08X" % v) if k == "version" else v) for k, v in self.fields.items()))


# ---- downlink records ---------------------------------------------------------------


def cloud_header(req_bytes):
    return struct.pack("<I", IOT_VERSION) + bytes(req_bytes)


def command_request(cmd, body=b"", req_bytes=b"\x0a\x0b\x0c\x0d", target=0x06, announced=None):
    n = len(body) if announced is None else announced
    return cloud_header(req_bytes) + struct.pack("<BHH", target, cmd, n) + bytes(body)


def switch_servers_body(host, port, user=None, password=None):
    text = "%s:%s" % (host, port)
    if user is not None:
        text += ",%s" % user
        if password is not None:
            text += ",%s" % password
    return text.encode("latin-1")[::-1]


def ota_request(target, url, mcu_id=None, req_bytes=b"\x0a\x0b\x0c\x0d"):
    u = url.encode("latin-1")[::-1]
    rec = cloud_header(req_bytes) + struct.pack("<BH", target, len(u)) + u
    if target == 1 and mcu_id is not None:
        rec += bytes([mcu_id])
    return rec


def id_request(req_bytes=b"\x0a\x0b\x0c\x0d"):
    return cloud_header(req_bytes)


class CloudClient:
    """A paho-mqtt client that watches everything under pt/ebike/devices/."""

    _ids = itertools.count(1)

    def __init__(self, host, port, user, password, imei=None, printer=None,
                 client_id=None):
        self.host, self.port = host, port
        self.imei = imei
        self.printer = printer
        self.messages = []
        self._cond = threading.Condition()
        self._subscribed = threading.Event()
        # request ids unique across clients and runs of the command line
        self._prefix = "%x" % (int(time.time() * 1000) & 0xFFFFFF)
        cid = client_id or "bench-cloud-%s-%d" % (self._prefix, next(self._ids))
        self.client = mqtt.Client(client_id=cid, clean_session=True)
        self.client.username_pw_set(user, password)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: self._subscribed.set()
        self.client.reconnect_delay_set(1, 2)

    def start(self, timeout=10.0):
        self.client.connect_async(self.host, self.port, keepalive=30)
        self.client.loop_start()
        if not self._subscribed.wait(timeout):
            self.stop()
            raise RuntimeError("cloud client: no subscription at %s:%d" % (self.host, self.port))
        return self

    def stop(self):
        try:
            self.client.disconnect()
        except Exception:
            pass
        self.client.loop_stop()

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            # as the broker does: a request is not held back by Nagle's algorithm
            sock = client.socket()
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            client.subscribe(PREFIX + "#", qos=1)

    def _on_message(self, client, userdata, msg):
        up = Uplink(msg.topic, bytes(msg.payload))
        with self._cond:
            self.messages.append(up)
            self._cond.notify_all()
        if up.kind == "request":
            return
        if self.imei is None and up.imei:
            self.imei = up.imei
        if self.printer:
            self.printer("cloud", up.describe())

    # -- waiting -------------------------------------------------------------------
    def mark(self):
        with self._cond:
            return len(self.messages)

    def uplinks(self, kind=None, since=0):
        with self._cond:
            return [m for m in self.messages[since:] if m.kind != "request" and
                    (kind is None or m.kind == kind)]

    def wait_for(self, kind, pred=None, timeout=10.0, since=0):
        """The first uplink of KIND (after index SINCE) for which PRED holds, or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for m in self.messages[since:]:
                    if m.kind == kind and (pred is None or pred(m)):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def wait_imei(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while self.imei is None and time.monotonic() < deadline:
            with self._cond:
                self._cond.wait(0.2)
        return self.imei

    # -- sending -------------------------------------------------------------------
    def publish_record(self, kind, req_id, record, imei=None, retain=False):
        imei = imei or self.imei
        topic = "%s%s/%s/request/%s" % (PREFIX, imei, kind, req_id)
        text = record if isinstance(record, str) else bytes(record).hex().upper()
        info = self.client.publish(topic, text, qos=1, retain=retain)
        info.wait_for_publish()
        return topic

    def send_command(self, cmd, body=b"", req_id=None, retain=False, **kw):
        req_id = req_id or "c%s-%d" % (self._prefix, next(self._ids))
        self.publish_record("cmd", req_id, command_request(cmd, body, **kw), retain=retain)
        return req_id

    def clear_retained(self, kind, req_id, imei=None):
        """Removes a retained request from the broker (an empty retained message)."""
        topic = "%s%s/%s/request/%s" % (PREFIX, imei or self.imei, kind, req_id)
        self.client.publish(topic, b"", qos=1, retain=True).wait_for_publish()

    def command(self, cmd, body=b"", timeout=10.0, **kw):
        """Sends a command and waits for its response (an Uplink or None)."""
        since = self.mark()
        req_id = self.send_command(cmd, body, **kw)
        return self.wait_for("cmd_response", lambda m: m.req_id == req_id, timeout, since)

    def send_extra_request(self, req_id=None, req_bytes=b"\x0a\x0b\x0c\x0d"):
        req_id = req_id or "x%s-%d" % (self._prefix, next(self._ids))
        self.publish_record("extra_data", req_id, id_request(req_bytes))
        return req_id

    def send_battery_request(self, req_id=None, req_bytes=b"\x0a\x0b\x0c\x0d"):
        req_id = req_id or "b%s-%d" % (self._prefix, next(self._ids))
        self.publish_record("battery", req_id, id_request(req_bytes))
        return req_id

    def send_ota(self, target, url, mcu_id=None, req_id=None):
        req_id = req_id or "o%s-%d" % (self._prefix, next(self._ids))
        self.publish_record("ota", req_id, ota_request(target, url, mcu_id))
        return req_id
