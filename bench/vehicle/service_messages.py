"""The service's message family as a phone app or a dealer tool sees it: how a
value is written into a request and how an answer's data reads.

A message is (name, id, value kind, answer kind). Value kinds: None (a query
only), "byte", "pair" (two bytes), "u16" (little-endian), "text", "hex".
"""

import struct


def encode(kind, value):
    """The data bytes of a request carrying VALUE (a text from the command line or a number)."""
    if value is None:
        return b""
    if kind == "byte":
        return bytes([int(value, 0) if isinstance(value, str) else int(value)])
    if kind == "pair":
        v = int(value, 0) if isinstance(value, str) else int(value)
        return bytes([v & 0xFF, 0])
    if kind == "u16":
        v = int(value, 0) if isinstance(value, str) else int(value)
        return struct.pack("<H", v & 0xFFFF)
    if kind == "text":
        return value.encode() if isinstance(value, str) else bytes(value)
    if kind == "hex":
        return bytes.fromhex(value) if isinstance(value, str) else bytes(value)
    raise ValueError("this message takes no value")


def decode(kind, data):
    """The answer's data in readable form (a number, a text, a tuple or a dict)."""
    d = bytes(data)
    if kind == "text":
        return d.decode("ascii", "replace")
    if kind == "status":  # (value, 0x00)
        return d[0] if d else None
    if kind == "byte":
        return d[0] if d else None
    if kind == "u16":
        return struct.unpack("<H", d[:2])[0] if len(d) >= 2 else None
    if kind == "version":
        return ".".join(str(b) for b in d)
    if kind == "mcc_mnc":
        return dict(zip(("mcc", "mnc"), struct.unpack("<HH", d[:4]))) if len(d) >= 4 else None
    if kind == "cell":
        return dict(zip(("cell_id", "lac", "rsrp"), struct.unpack("<iii", d[:12]))) \
            if len(d) >= 12 else None
    if kind == "position":  # signed millionths of a degree
        return dict(zip(("longitude", "latitude"),
                        (v / 1e6 for v in struct.unpack("<ii", d[:8])))) if len(d) >= 8 else None
    if kind == "position_u":  # unsigned millionths (negative coordinates read 0)
        return dict(zip(("longitude", "latitude"),
                        (v / 1e6 for v in struct.unpack("<II", d[:8])))) if len(d) >= 8 else None
    if kind == "xyz":
        return dict(zip("xyz", (v / 1e4 for v in struct.unpack("<iii", d[:12])))) \
            if len(d) >= 12 else None
    if kind == "server":  # the server text, or the failure status 02 00
        return "refused" if d == b"\x02\x00" else d.decode("ascii", "replace")
    return d.hex(" ")


class Catalogue:
    """A table of messages by name."""

    def __init__(self, rows):
        self.rows = {r[0]: r for r in rows}
        self.by_id = {r[1]: r for r in rows}

    def __len__(self):
        return len(self.rows)

    def request_data(self, name, value=None):
        _, _, vkind, _ = self.rows[name]
        if value is not None and vkind is None:
            raise ValueError("%s takes no value" % name)
        return encode(vkind, value)

    def decode(self, msg_id, data):
        row = self.by_id.get(msg_id)
        return decode(row[3] if row else "hex", data)

    def names(self):
        return sorted(self.rows)
