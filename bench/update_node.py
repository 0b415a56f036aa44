"""A bus node that sends the module a new service library over message 0x0007
(start, chunks with a reply every 2048 bytes, verify, restart), as the phone app
does through the lock controller. Its own CRC-32 (polynomial 0x04C11DB7, initial
value 0xFFFFFFFF, not reflected, no final XOR) ends the image.
"""

import struct
import time

from bench.vehicle import codec
from bench.vehicle.codec import Frame

MSG = 0x0007
START, CHUNK, VERIFY, RESTART = 0x20, 0x08, 0x10, 0x40


def crc32_mpeg2(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def image_of(library):
    """The transfer image: the library followed by its CRC, little-endian."""
    return bytes(library) + struct.pack("<I", crc32_mpeg2(library))


class TransferError(RuntimeError):
    pass


class UpdateNode:
    """Runs transfers through a LockController peer of the bench.

    CHUNK_BYTES image bytes per frame (at most 47 fit a frame of the line);
    PACE seconds between frames, so the line is not fed faster than its peer
    reads it; CORRUPT_AT: index of a chunk whose first byte is flipped on the way.
    """

    def __init__(self, lock, source=codec.APP, chunk_bytes=32, pace=0.003, corrupt_at=None):
        self.lock = lock
        self.source = source
        self.chunk_bytes = chunk_bytes
        self.pace = pace
        self.corrupt_at = corrupt_at
        self.replies = []

    def _send(self, data):
        since = time.monotonic()
        self.lock.send(Frame(codec.SERVICE, self.source, MSG, data))
        return since

    def _reply(self, since, timeout=10.0):
        f = self.lock.wait_frame(MSG, timeout, since, target=self.source, source=codec.SERVICE)
        if f is None:
            raise TransferError("no reply from the module")
        self.replies.append(f.data[0])
        return f.data[0]

    def command(self, cmd, timeout=10.0):
        return self._reply(self._send(bytes([cmd])), timeout)

    def transfer(self, image, verify=True):
        """Start and chunks; returns the verify status (or None without VERIFY)."""
        if self.command(START) != 0:
            raise TransferError("start refused")
        sent = 0
        index = 0
        while sent < len(image):
            piece = bytearray(image[sent:sent + self.chunk_bytes])
            if index == self.corrupt_at:
                piece[0] ^= 0xFF
            data = bytes([CHUNK]) + struct.pack("<IH", len(image), len(piece)) + bytes(piece)
            since = self._send(data)
            sent += len(piece)
            index += 1
            if sent % 2048 == 0:
                status = self._reply(since)
                if status != 2:
                    raise TransferError("chunk ending at %d answered %d" % (sent, status))
            elif self.pace:
                time.sleep(self.pace)
        return self.command(VERIFY, timeout=30.0) if verify else None

    def restart(self):
        return self.command(RESTART)
