"""Firmware test images made by a real HEX tool: srec_cat (Debian srecord).

A TestImage places binaries in a device's program space, writes them as Intel HEX with
srec_cat (extended linear address records at the device's base) and knows, independently of
the service, what the device must end up holding: its flash in the order the bootloader
receives it, sealed with the device's CRC-32 in the last four bytes.

The C20 motor controller's HEX files are word-addressed with byte counts (a record of 32 bytes
covers 16 words): srec_cat writes byte-addressed records, so the binary's 32-byte pieces are cut
out with the -split and -unsplit filters and placed at their word addresses (16 words apart),
every fourth piece in one of four runs per 64K-word window, and the runs' records are merged
in address order. The result is read back the way the word-addressed format reads and compared
with the image before it is used.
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


def _word_space(text, v):
    """The program space (file byte order) a word-addressed HEX text describes."""
    space = bytearray(b"\xff") * (v.size - 4)
    upper = 0
    for line in text.splitlines():
        raw = bytes.fromhex(line[1:])
        n, addr, rtype = raw[0], (raw[1] << 8) | raw[2], raw[3]
        if rtype == 4:
            upper = (raw[4] << 8) | raw[5]
        elif rtype == 0:
            at = 2 * (((upper << 16) | addr) - v.base)
            if at < 0 or at + n > len(space):
                return None
            space[at:at + n] = raw[4:4 + n]
    return bytes(space)


def _srec(args, block_size=None):
    out = ["-o", "-", "-Intel", "-Output_Block_Packing"]
    if block_size:
        out += ["-Output_Block_Size", str(block_size)]
    r = subprocess.run([SREC_CAT] + [str(a) for a in args] + out,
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

    def hex_text(self, crlf=False, block_size=None):
        """The image as srec_cat writes it: BLOCK_SIZE data bytes a record (srec_cat's default,
        32, when None; the C20's word records are always 32 bytes), CR LF line ends when CRLF."""
        v = self.variant
        with tempfile.TemporaryDirectory(prefix="img-") as tmp:
            args, word_runs = [], []
            for n, (off, b) in enumerate(self.regions):
                path = os.path.join(tmp, "r%d.bin" % n)
                with open(path, "wb") as f:
                    f.write(b)
                if v.unit == 2:
                    word_runs += self._word_runs(tmp, n, off, b)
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
                if _word_space(text, v) != self._space():
                    raise ValueError("these C20 regions cannot be written as word records")
            else:
                text = _srec(args, block_size)
        return text.replace("\n", "\r\n") if crlf else text

    def _space(self):
        space = bytearray(b"\xff") * (self.variant.size - 4)
        for off, b in self.regions:
            space[off:off + len(b)] = b
        return bytes(space)

    def _word_runs(self, tmp, n, off, b):
        """srec_cat runs for a C20 region: per 64K-word window, the even and the odd pieces."""
        v = self.variant
        if off % 64:
            raise ValueError("C20 regions start on 64-byte boundaries")
        runs, pos = [], 0
        while pos < len(b):
            word = v.base + (off + pos) // 2
            take = min(len(b) - pos, 2 * (((word >> 16) + 1) << 16) - 2 * word)
            path = os.path.join(tmp, "r%d-%d.bin" % (n, pos))
            with open(path, "wb") as f:
                f.write(b[pos:pos + take])
            # piece k (bytes 32k..32k+31) belongs at word + 16k: pieces k = r mod 4 go
            # in run r, 64 addresses apart, so no two pieces of a run touch
            runs += [[path, "-binary", "-split", 128, 32 * r, 32, "-unsplit", 64, 0, 32,
                      "-offset", word + 16 * r] for r in range(4)]
            pos += take
        return runs

    def write_hex(self, path, crlf=False, block_size=None):
        text = self.hex_text(crlf, block_size)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", newline="") as f:
            f.write(text)
        return text
