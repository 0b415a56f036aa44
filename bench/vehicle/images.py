"""Firmware test images made by a real HEX tool: srec_cat (Debian srecord).

A TestImage places binaries in a device's program space, writes them as Intel HEX with
srec_cat (extended linear address records at the device's base) and knows, independently of
the service, what the device must end up holding: its flash in the order the bootloader
receives it, sealed with the device's CRC-32 in the last four bytes.

The C20 motor controller's HEX files are word-addressed with byte counts (a record of 32 bytes
covers 16 words): srec_cat writes byte-addressed records, so every other 32-byte piece of the
binary is cut out with its -split filter and placed at its word address (16 words apart), in
two runs whose records are merged in address order.
"""

import os
import random
import struct
import subprocess
import tempfile

from bench.vehicle.bootloaders import VARIANTS, swap_pairs

SREC_CAT = "srec_cat"


def random_bytes(n, seed=0):
    return random.Random(seed).randbytes(n)


def _records(text):
    """(upper 16 address bits, full address, line) of the data records; the ELA lines by upper."""
    upper, data, ela = 0, [], {}
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith(":") or len(line) < 11:
            continue
        rtype = int(line[7:9], 16)
        if rtype == 4:
            upper = int(line[9:13], 16)
            ela[upper] = line
        elif rtype == 0:
            data.append((upper, (upper << 16) | int(line[3:7], 16), line))
    return data, ela


def _srec(args):
    r = subprocess.run([SREC_CAT] + [str(a) for a in args] + ["-o", "-", "-Intel"],
                       capture_output=True, text=True, check=True)
    return r.stdout


class TestImage:
    __test__ = False  # not a pytest class

    def __init__(self, variant, regions):
        """REGIONS: (byte offset from the program space's start, bytes) in the file's byte order."""
        self.variant = VARIANTS[variant] if isinstance(variant, str) else variant
        self.regions = [(off, bytes(b)) for off, b in regions]
        size = self.variant.size
        space = bytearray(b"\xff") * size
        for off, b in self.regions:
            if off < 0 or off + len(b) > size - 4:
                raise ValueError("region %#x+%d outside the program space" % (off, len(b)))
            space[off:off + len(b)] = b
        # the bootloader receives the C20's words low byte first
        flash = bytearray(swap_pairs(bytes(space)) if self.variant.word_crc else space)
        crc, _ = self.variant.seal_of(flash)
        flash[-4:] = struct.pack("<I", crc)
        self.seal = crc
        self.flash = bytes(flash)

    @classmethod
    def random(cls, variant, size=None, seed=1, offset=0):
        """SIZE random bytes from OFFSET (default: the whole program space but the seal)."""
        v = VARIANTS[variant]
        if size is None:
            size = v.size - 4 - offset
        return cls(variant, [(offset, random_bytes(size, seed))])

    def blocks_with_data(self):
        """Block addresses whose bytes are not all 0xFF (the seal's block included)."""
        v = self.variant
        out = []
        for i in range(v.size // v.block):
            chunk = self.flash[i * v.block:(i + 1) * v.block]
            if chunk != b"\xff" * v.block:
                out.append(v.base + i * v.block // v.unit)
        return out

    def hex_text(self, crlf=False):
        v = self.variant
        with tempfile.TemporaryDirectory(prefix="img-") as tmp:
            args, word_runs = [], []
            for n, (off, b) in enumerate(self.regions):
                path = os.path.join(tmp, "r%d.bin" % n)
                with open(path, "wb") as f:
                    f.write(b)
                if v.unit == 2:
                    if off % 64:
                        raise ValueError("C20 regions start on 64-byte boundaries")
                    word = v.base + off // 2
                    word_runs += [[path, "-binary", "-split", 64, 0, 32, "-offset", word],
                                  [path, "-binary", "-split", 64, 32, 32, "-offset", word + 16]]
                else:
                    args += [path, "-binary", "-offset", v.base + off]
            if v.unit == 2:
                data, ela = [], {}
                for run in word_runs:
                    d, e = _records(_srec(run))
                    data += d
                    ela.update(e)
                lines, upper = [], None
                for up, _, line in sorted(data, key=lambda r: r[1]):
                    if up != upper:
                        lines.append(ela[up])
                        upper = up
                    lines.append(line)
                lines.append(":00000001FF")
                text = "\n".join(lines) + "\n"
            else:
                text = _srec(args)
        return text.replace("\n", "\r\n") if crlf else text

    def write_hex(self, path, crlf=False):
        text = self.hex_text(crlf)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", newline="") as f:
            f.write(text)
        return text
