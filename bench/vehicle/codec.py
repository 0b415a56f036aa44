"""Wire formats of the bike's serial lines, from the peer's side.

BusFrame: 0x02, target, source, id (LE16), length n (LE16), n data bytes,
CRC-16/IBM-3740 over target..data (LE16), 0x03.
BlePackage: "AT>" 0x00 0x05 len(frame)%256, the frame, CR LF (service -> app).
CaretFrame: '^' 0x00 total cmd payload, CRC-16/ARC over bytes 0..total-3 (BE16).
"""

import struct

MOTOR, AUTH, DISPLAY, APP, SERVICE, BLE, LOCK = 0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x08
BATTERIES = (0x05, 0x15, 0x25)
BOOTLOADER, BROADCAST = 0xAA, 0xFF

ADDRESS_NAMES = {MOTOR: "motor", AUTH: "auth", DISPLAY: "display", APP: "app", SERVICE: "service",
                 BLE: "ble", LOCK: "lock", 0x05: "bat1", 0x15: "bat2", 0x25: "bat3",
                 BOOTLOADER: "boot", BROADCAST: "all"}


def crc16_ibm3740(data):
    """CRC-16 with polynomial 0x1021, initial value 0xFFFF, no reflection, no final xor."""
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def crc16_arc(data):
    """CRC-16 with the reflected polynomial 0x8005 (0xA001), initial value 0, no final xor."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


class Frame:
    __slots__ = ("target", "source", "msg_id", "data")

    def __init__(self, target, source, msg_id, data=b""):
        self.target, self.source, self.msg_id, self.data = target, source, msg_id, bytes(data)

    def encode(self):
        body = struct.pack("<BBHH", self.target, self.source, self.msg_id, len(self.data)) + self.data
        return b"\x02" + body + struct.pack("<H", crc16_ibm3740(body)) + b"\x03"

    @property
    def is_query(self):
        return not self.data

    def reply(self, data=b"", source=None):
        """The answer: target and source swapped, same id."""
        return Frame(self.source, self.target if source is None else source, self.msg_id, data)

    def __eq__(self, other):
        return isinstance(other, Frame) and (self.target, self.source, self.msg_id, self.data) == (
            other.target, other.source, other.msg_id, other.data)

    def __hash__(self):
        return hash((self.target, self.source, self.msg_id, self.data))

    def __repr__(self):
        return "Frame(%s)" % describe(self)


def frame(target, source, msg_id, data=b""):
    return Frame(target, source, msg_id, data).encode()


MESSAGE_NAMES = {
    0x0002: "sw-version", 0x0003: "boot-version", 0x0004: "serial", 0x0007: "boot-msg",
    0x010D: "odo", 0x0117: "support-level", 0x0119: "light", 0x011A: "motor-lock",
    0x0120: "odo-range", 0x0710: "human-power", 0x0711: "motor-power", 0x1002: "error",
    0xF103: "app-disp-ctrl", 0xF105: "disp-ctrl", 0xF106: "disp-status", 0xF107: "sys-status",
    0xF400: "imei", 0xF402: "backup-voltage", 0xF403: "key-line", 0xF404: "main-battery",
    0xF408: "iccid", 0xF409: "gnss-signal", 0xF40A: "position", 0xF40B: "csq",
    0xF40D: "lock-version", 0xF413: "ble-version", 0xF414: "ble-mac", 0xF418: "app-version",
    0xF41B: "model", 0xF41C: "branch", 0xF504: "bat-temp", 0xF505: "bat-voltage",
    0xF506: "bat-current", 0xF507: "bat-soc", 0xF508: "bat-capacity", 0xF523: "bat-charging",
    0xFF12: "display-mode",
}


def describe(f):
    t = ADDRESS_NAMES.get(f.target, "%02x" % f.target)
    s = ADDRESS_NAMES.get(f.source, "%02x" % f.source)
    kind = "query" if not f.data else f.data.hex(" ")
    if len(f.data) > 32:  # a bootloader block: its head and its size
        kind = "%s ... (%d bytes)" % (f.data[:16].hex(" "), len(f.data))
    name = MESSAGE_NAMES.get(f.msg_id)
    return "%s->%s %04X%s %s" % (s, t, f.msg_id, " " + name if name else "", kind)


def ble_package(frame_bytes):
    return b"AT>\x00\x05" + bytes([len(frame_bytes) % 256]) + frame_bytes + b"\r\n"


def caret(cmd, payload=b""):
    total = len(payload) + 6
    head = bytes([0x5E, 0x00, total & 0xFF, cmd]) + bytes(payload)
    return head + struct.pack(">H", crc16_arc(head))


class Caret:
    __slots__ = ("cmd", "payload")

    def __init__(self, cmd, payload):
        self.cmd, self.payload = cmd, bytes(payload)

    def __repr__(self):
        return "Caret(%02X %s)" % (self.cmd, self.payload.hex(" "))


class Package:
    """A BlePackage: a frame the service sends to the phone app."""
    __slots__ = ("frame", "raw")

    def __init__(self, frame, raw):
        self.frame, self.raw = frame, raw


class StreamParser:
    """Splits what the service writes into Frames, Packages (HSL2) and Carets (HSL2).

    Bytes that form none of them are counted in .junk.
    """

    def __init__(self, packages=False, carets=False):
        self.buf = bytearray()
        self.packages, self.carets = packages, carets
        self.junk = 0
        self.bad_crc = 0

    def feed(self, data):
        self.buf += data
        out = []
        while self.buf:
            b0 = self.buf[0]
            if b0 == 0x02:
                item, used = self._frame(0)
            elif self.packages and b0 == 0x41:
                item, used = self._package()
            elif self.carets and b0 == 0x5E:
                item, used = self._caret()
            else:
                self.buf.pop(0)
                self.junk += 1
                continue
            if used == 0:  # incomplete: wait for more
                break
            del self.buf[:used]
            if item is None:
                continue
            out.append(item)
        return out

    def _frame(self, at):
        buf = self.buf
        if len(buf) - at < 7:
            return None, 0
        n = buf[at + 5] | (buf[at + 6] << 8)
        total = n + 10
        if len(buf) - at < total:
            return None, 0
        raw = bytes(buf[at:at + total])
        body = raw[1:-3]
        if raw[-1] != 0x03 or struct.unpack("<H", raw[-3:-1])[0] != crc16_ibm3740(body):
            self.bad_crc += 1
            return None, 1
        tgt, src, mid, _ = struct.unpack("<BBHH", body[:6])
        return Frame(tgt, src, mid, body[6:]), total

    def _package(self):
        buf = self.buf
        if len(buf) < 6:
            return None, 0 if bytes(buf) == b"AT>\x00\x05"[:len(buf)] else 1
        if bytes(buf[:5]) != b"AT>\x00\x05":
            self.junk += 1
            return None, 1
        n = buf[5]
        if len(buf) < 6 + n + 2:
            return None, 0
        raw = bytes(buf[6:6 + n])
        tail = bytes(buf[6 + n:8 + n])
        f = None
        if tail == b"\r\n" and len(raw) >= 10 and raw[0] == 0x02:
            self.buf, saved = bytearray(raw), self.buf
            f, _ = self._frame(0)
            self.buf = saved
        if f is None:
            self.junk += 1
            return None, 1
        return Package(f, raw), 8 + n

    def _caret(self):
        buf = self.buf
        if len(buf) < 3:
            return None, 0
        total = buf[2]
        if total < 6:
            return None, 1
        if len(buf) < total:
            return None, 0
        raw = bytes(buf[:total])
        if struct.unpack(">H", raw[-2:])[0] != crc16_arc(raw[:-2]):
            self.bad_crc += 1
            return None, 1
        return Caret(raw[3], raw[4:-2]), total
