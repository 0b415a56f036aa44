"""DFU packages for the BLE board, built with Python's zipfile.

A package is a ZIP file with manifest.json, and per image an init packet
(.dat) and the image (.bin). The init packet is the bench's own encoding in the
shape of a protobuf init command (field numbers as below), which the bench's
DFU target reads back to learn the image's type, sizes and SHA-256:

    Packet       { 1: Command }
    Command      { 1: op code (1 = init), 2: InitCommand }
    InitCommand  { 1: fw version, 2: hw version, 3: sd_req (packed), 4: fw type,
                   5: sd size, 6: bl size, 7: app size, 8: Hash }
    Hash         { 1: hash type (3 = SHA-256), 2: digest }

`python3 -m bench dfu-package OUT.zip --app 20000 --softdevice 30000` writes one by hand.
"""

import argparse
import hashlib
import json
import os
import random
import zipfile

KINDS = ("application", "bootloader", "softdevice", "softdevice_bootloader")
FW_TYPE = {"application": 0, "softdevice": 1, "bootloader": 2, "softdevice_bootloader": 3}
FW_KIND = {v: k for k, v in FW_TYPE.items()}


# -- the init packet ----------------------------------------------------------
def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _key(field, wire):
    return _varint((field << 3) | wire)


def _uint(field, value):
    return _key(field, 0) + _varint(value)


def _blob(field, data):
    return _key(field, 2) + _varint(len(data)) + bytes(data)


def init_packet(kind, image, sd_size=None, bl_size=None, fw_version=1, hw_version=52):
    """The init packet of IMAGE (bytes) of KIND."""
    if kind == "softdevice_bootloader":
        if sd_size is None or bl_size is None or sd_size + bl_size != len(image):
            raise ValueError("softdevice_bootloader needs sd_size + bl_size == image size")
    sizes = {
        "application": (0, 0, len(image)),
        "softdevice": (len(image), 0, 0),
        "bootloader": (0, len(image), 0),
        "softdevice_bootloader": (sd_size or 0, bl_size or 0, 0),
    }[kind]
    init = (_uint(1, fw_version) + _uint(2, hw_version) + _blob(3, _varint(0xFFFE))
            + _uint(4, FW_TYPE[kind]) + _uint(5, sizes[0]) + _uint(6, sizes[1]) + _uint(7, sizes[2])
            + _blob(8, _uint(1, 3) + _blob(2, hashlib.sha256(image).digest())))
    return _blob(1, _uint(1, 1) + _blob(2, init))


def _fields(data):
    """(field, wire type, value) of one protobuf message; raises ValueError when malformed."""
    i, out = 0, []
    while i < len(data):
        key, i = _read_varint(data, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _read_varint(data, i)
        elif wire == 2:
            n, i = _read_varint(data, i)
            if i + n > len(data):
                raise ValueError("truncated field")
            value, i = bytes(data[i:i + n]), i + n
        else:
            raise ValueError("unsupported wire type %d" % wire)
        out.append((field, wire, value))
    return out


def _read_varint(data, i):
    shift = value = 0
    while True:
        if i >= len(data) or shift > 63:
            raise ValueError("bad varint")
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def parse_init_packet(data):
    """{'kind', 'sd_size', 'bl_size', 'app_size', 'sha256'} of an init packet; ValueError when bad."""
    command = dict((f, v) for f, _, v in _fields(data)).get(1)
    if command is None:
        raise ValueError("no command")
    fields = dict((f, v) for f, _, v in _fields(command))
    if fields.get(1) != 1 or 2 not in fields:
        raise ValueError("not an init command")
    init = dict((f, v) for f, _, v in _fields(fields[2]))
    digest = dict((f, v) for f, _, v in _fields(init.get(8, b""))).get(2)
    kind = FW_KIND.get(init.get(4, 0))
    if kind is None or digest is None:
        raise ValueError("no firmware type or hash")
    return {"kind": kind, "sd_size": init.get(5, 0), "bl_size": init.get(6, 0),
            "app_size": init.get(7, 0), "sha256": digest}


# -- packages -----------------------------------------------------------------
def firmware(size, seed):
    """SIZE bytes of made-up firmware (random, so SLIP escapes occur)."""
    return bytes(random.Random(seed).getrandbits(8) for _ in range(size))


class Image:
    def __init__(self, kind, data, sd_size=None, bl_size=None, name=None):
        if kind not in KINDS:
            raise ValueError(kind)
        self.kind, self.data = kind, bytes(data)
        self.sd_size, self.bl_size = sd_size, bl_size
        self.name = name or kind
        self.dat = init_packet(kind, self.data, sd_size, bl_size)

    @property
    def bin_file(self):
        return self.name + ".bin"

    @property
    def dat_file(self):
        return self.name + ".dat"


def manifest_of(images):
    m = {}
    for img in images:
        entry = {"bin_file": img.bin_file, "dat_file": img.dat_file}
        if img.kind == "softdevice_bootloader":
            entry["info_read_only_metadata"] = {"bl_size": img.bl_size, "sd_size": img.sd_size}
        m[img.kind] = entry
    return {"manifest": m}


def build(path, images, manifest=None, omit=(), compression=zipfile.ZIP_DEFLATED):
    """Writes the package of IMAGES to PATH; MANIFEST (text or object) replaces the
    generated one, entries named in OMIT are left out. Returns PATH."""
    if manifest is None:
        manifest = manifest_of(images)
    text = manifest if isinstance(manifest, (str, bytes)) else json.dumps(manifest, indent=4)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with zipfile.ZipFile(path, "w", compression) as z:
        z.writestr("manifest.json", text)
        for img in images:
            for name, data in ((img.dat_file, img.dat), (img.bin_file, img.data)):
                if name not in omit:
                    z.writestr(name, data)
    return path


def flip_bit(path, entry, offset, bit=0):
    """Flips one bit of the stored (uncompressed) ENTRY's data at OFFSET in place:
    sizes and the recorded CRC-32 stay, so only the CRC can tell."""
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(entry)
    if info.compress_type != zipfile.ZIP_STORED or not 0 <= offset < info.file_size:
        raise ValueError("%s: a stored entry and an offset inside it" % entry)
    with open(path, "r+b") as f:
        f.seek(info.header_offset)
        local = f.read(30)
        if local[:4] != b"PK\x03\x04":
            raise ValueError("no local header at %d" % info.header_offset)
        name_len, extra_len = int.from_bytes(local[26:28], "little"), int.from_bytes(local[28:30], "little")
        at = info.header_offset + 30 + name_len + extra_len + offset
        f.seek(at)
        b = f.read(1)[0]
        f.seek(at)
        f.write(bytes([b ^ (1 << bit)]))


def read(path):
    """What a package holds, read back with zipfile: {entry name: bytes}."""
    with zipfile.ZipFile(path) as z:
        return {n: z.read(n) for n in z.namelist()}


def _cmd_package(args):
    images = []
    if args.softdevice:
        images.append(Image("softdevice", firmware(args.softdevice, 1), name="sd"))
    if args.bootloader:
        images.append(Image("bootloader", firmware(args.bootloader, 2), name="bl"))
    if args.app:
        images.append(Image("application", firmware(args.app, 3), name="app"))
    if not images or len(images) > 2:
        raise SystemExit("one or two images")
    build(args.out, images)
    print("%s: %s" % (args.out, ", ".join("%s %d bytes" % (i.kind, len(i.data)) for i in images)))
    return 0


class _HostArgs(argparse.Action):
    """Passes the option and its values on to iot-host."""

    def __call__(self, parser, namespace, values, option_string=None):
        extra = list(getattr(namespace, "host_args", None) or [])
        setattr(namespace, "host_args", extra + [option_string] + list(values))


def add_up_args(up):
    up.add_argument("--mcu-update", nargs=2, metavar=("PORT", "PACKAGE"), action=_HostArgs,
                    help="have the host update the BLE board once the service runs "
                         "(PACKAGE: a device path, e.g. /iot/conf/ble_dfu.zip)")


def add_cli(sub):
    p = sub.add_parser("dfu-package", help="write a DFU package for the BLE board")
    p.add_argument("out")
    p.add_argument("--app", type=int, default=0, metavar="BYTES")
    p.add_argument("--softdevice", type=int, default=0, metavar="BYTES")
    p.add_argument("--bootloader", type=int, default=0, metavar="BYTES")
    p.set_defaults(func=_cmd_package)

