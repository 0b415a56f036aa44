"""The bootloaders of the display, the motor controller and the lock controller.

Written from the documented protocol, from the device's side. The display (0x03) and the
motor controller (0x01) sit behind the lock controller and are addressed by the bootloader
address 0xAA; the lock controller's own bootloader (0x08) is addressed by the service (0x06)
on its line. Messages: 0x0003 bootloader version (query; the answer's first data byte), 0x0007
bootloader commands (no data: state query; 0x20 switch to the bootloader, 0x01 erase a sector,
0x08 write a block: address LE32, length LE16, the bytes; 0x10 check the CRC of the flashed
image; 0x40 switch to the application), 0xFF12 the display's bus mode (01 00 slave, 00 00
master). Answers carry a 16-bit little-endian state: 0 ready in the bootloader, 2 done,
1 application running; errors are other values.

Each device keeps a flash model that only clears bits when programmed (so a block written
without its erase comes out wrong) and checks the seal of the whole image with the CRC the
device uses (CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no reflection,
no final xor; the C20 over each word high byte first).
"""

import random
import struct
import threading
import time

from bench.vehicle import codec
from bench.vehicle.codec import Frame

STATE_READY, STATE_APP, STATE_DONE = 0, 1, 2
STATE_NOT_STARTED, STATE_BAD_ADDRESS, STATE_CRC_MISMATCH = 3, 5, 8


def _crc32_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
        table.append(c)
    return table


_CRC_TABLE = _crc32_table()


def crc32_mpeg2(data, crc=0xFFFFFFFF):
    t = _CRC_TABLE
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ t[(crc >> 24) ^ b]
    return crc


def swap_pairs(data):
    """Bytes 0 1 2 3 ... as 1 0 3 2 ...: a little-endian word image read high byte first."""
    out = bytearray(data)
    out[0::2], out[1::2] = data[1::2], data[0::2]
    return bytes(out)


class Variant:
    """Where a device keeps its application and how its bootloader addresses it.

    The flash holds what the bootloader received, in the order it arrived. `unit` is the
    address unit of the block address (1 byte, 2 for the C20's 16-bit words).
    """

    def __init__(self, name, address, peer, base, size, unit, sectors, block, word_crc=False):
        self.name, self.address, self.peer = name, address, peer
        self.base, self.size, self.unit = base, size, unit
        self.sectors = sectors        # index -> (first byte, end byte) of the flash
        self.block = block            # bytes in a block frame
        self.word_crc = word_crc

    def offset(self, block_address):
        return (block_address - self.base) * self.unit

    def seal_of(self, flash):
        """The CRC of an image as the device computes it, and the seal stored in its last 4 bytes."""
        body = bytes(flash[:-4])
        crc = crc32_mpeg2(swap_pairs(body) if self.word_crc else body)
        return crc, struct.unpack("<I", bytes(flash[-4:]))[0]


def _even_sectors(count, size, first=0):
    return {first + i: (i * size, (i + 1) * size) for i in range(count)}


def _clipped_sectors(first, count, size, total):
    return {first + i: (i * size, min((i + 1) * size, total)) for i in range(count)}


VARIANTS = {
    # 0x08004000 .. 0x0803FFFF, 120 sectors of 2 KiB
    "display": Variant("display", codec.DISPLAY, codec.BOOTLOADER, 0x08004000, 245760, 1,
                       _even_sectors(120, 2048), 2048),
    # word addresses 0x3E8000 .. 0x3F5FFF (57344 words), sectors 1 to 7 of 8192 words
    "c20": Variant("c20", codec.MOTOR, codec.BOOTLOADER, 0x3E8000, 114688, 2,
                   _even_sectors(7, 16384, first=1), 2048, word_crc=True),
    # 0x08005000 .. 0x0803BFFF, sectors 1 to 7 of 32 KiB (the last one shorter)
    "cw40": Variant("cw40", codec.MOTOR, codec.BOOTLOADER, 0x08005000, 225280, 1,
                    _clipped_sectors(1, 7, 32768, 225280), 2048),
    # 0x08004000 .. 0x0801FFFF, 112 sectors of 1 KiB
    "gd32": Variant("gd32", codec.LOCK, codec.SERVICE, 0x08004000, 114688, 1,
                    _even_sectors(112, 1024), 1024),
}


# How long the service waits for each answer (seconds), per device and request kind: the
# bootloader version, the display's bus mode, the state query, and the commands by their byte.
STEP_WAITS = {
    "display": {"version": 2, "state": 0.1, 0x01: 2, 0x08: 5, 0x10: 2},
    "c20": {"version": 2, "mode": 1, "state": 0.1, 0x01: 2, 0x08: 2, 0x10: 2, 0x40: 1},
    "cw40": {"version": 2, "mode": 1, "state": 0.1, 0x01: 2, 0x08: 5, 0x10: 2, 0x40: 1},
    "gd32": {"version": 1, "state": 0.1, 0x01: 2, 0x08: 2, 0x10: 2},
}
# the display answers its bus-mode request during a motor-controller update
STEP_WAITS["display"]["mode"] = 1

MODES = ("on_time", "late", "twice", "never", "wrong_state", "garbage")


def request_kind(f):
    if f.msg_id == 0x0003:
        return "version"
    if f.msg_id == 0xFF12:
        return "mode"
    return f.data[0] if f.data else "state"


class Misbehaviour:
    """A seeded choice, per answer, of how a bootloader answers: on time, late (past the
    service's wait for that step: between 1.1 and 2.5 times it), twice (the copy follows
    0.44 to 1 wait later), never, with a wrong
    state (an error state, version 1, or a refused bus mode) or with garbage (random bytes in
    place of the frame). SCALE is the factor the service's waits run at (1.0: real time).
    The device still does what it was asked; only its answer misbehaves. Every choice is
    kept in `log` as (time, device, request kind, mode)."""

    def __init__(self, seed, scale=1.0, weights=None):
        self.seed = seed
        self.rnd = random.Random(seed)
        self.scale = scale
        # on time most of the time, so that runs get through to their later steps
        self.weights = weights or {"on_time": 80, "late": 4, "twice": 4, "never": 4,
                                   "wrong_state": 4, "garbage": 4}
        self.log = []
        self.lock = threading.Lock()

    def choose(self, device, kind):
        with self.lock:
            modes = list(self.weights)
            mode = self.rnd.choices(modes, [self.weights[m] for m in modes])[0]
            wait = STEP_WAITS[device].get(kind, 1) * self.scale
            # the service never waits less than 100 ms (or the step's own wait when shorter)
            wait = max(wait, min(STEP_WAITS[device].get(kind, 1), 0.1))
            late = wait * self.rnd.uniform(1.1, 2.5)
            garbage = bytes(self.rnd.getrandbits(8) for _ in range(self.rnd.randint(4, 40)))
            wrong = self.rnd.choice((3, 5, 7, 8))
            self.log.append((time.monotonic(), device, kind, mode))
            return mode, late, garbage, wrong


def factory_flash(variant, fill=0x5A):
    """A sealed image the device leaves the factory with."""
    flash = bytearray([fill]) * variant.size
    crc, _ = variant.seal_of(flash)
    flash[-4:] = struct.pack("<I", crc)
    return flash


class Bootloader:
    """One device: its application, its bootloader, its flash, and faults on demand.

    Faults (attributes): silent (answers nothing), boot_version (the version it reports),
    wrong_state (the state its state query reports instead of the real one), corrupt (bit 0 of
    the flash's first byte is stuck at 0, so an image with that bit set fails the CRC check),
    late_block (index of the block frame, counted from 0, whose answer comes late_s seconds
    late), slave_refused (the display answers a bus-slave request with state 0). Like most
    bootloaders it does not read back what it wrote: the CRC check tells.
    """

    def __init__(self, variant, send, printer=None, send_raw=None):
        self.variant = variant
        self._send = send
        self._send_raw = send_raw
        self.printer = printer or (lambda *_: None)
        self.lock = threading.RLock()
        self.flash = factory_flash(variant)
        self.running_image = bytes(self.flash)   # what the application runs
        self.mode = "app"
        self.state = STATE_READY
        self.bus_slave = False                   # display only
        self.reset_s = 0.02                      # application -> bootloader restart
        self.boot_version = 2
        self.silent = False
        self.wrong_state = None
        self.corrupt = False
        self.late_block = None
        self.late_s = 6.0
        self.slave_refused = False
        self.blocks = []                         # (time, block address) of every block frame
        self.commands = []                       # (time, command byte or "state"/"version"/"mode")
        self.app_starts = 0
        self.misbehave = None                    # a Misbehaviour: how each answer goes out
        self._out = []                           # (due, what) answers queued in order
        self._out_cond = threading.Condition(self.lock)
        self._out_gen = 0
        self._sender = None

    def reset(self):
        """Back to the factory: its application running, nothing queued, no faults."""
        with self.lock:
            self.flash = factory_flash(self.variant)
            self.running_image = bytes(self.flash)
            self.mode, self.state, self.bus_slave = "app", STATE_READY, False
            self.boot_version, self.silent, self.wrong_state = 2, False, None
            self.corrupt, self.late_block, self.slave_refused = False, None, False
            self.blocks, self.commands, self.app_starts = [], [], 0
            self.misbehave = None
            self._out = []
            self._out_gen += 1
            self._out_cond.notify_all()

    # -- inspection ------------------------------------------------------------
    def running(self):
        with self.lock:
            return self.mode

    def seal_ok(self):
        crc, stored = self.variant.seal_of(self.flash)
        return crc == stored

    # -- frames ----------------------------------------------------------------
    def on_frame(self, f):
        now = time.monotonic()
        with self.lock:
            if f.msg_id == 0x0003 and f.is_query:
                self.commands.append((now, "version"))
                self._answer(f, bytes([self.boot_version, 0]))
            elif f.msg_id == 0xFF12 and len(f.data) >= 1:
                self.commands.append((now, "mode"))
                if self.variant.name == "display" and self.mode == "app":
                    self.bus_slave = bool(f.data[0]) and not self.slave_refused
                    self._answer(f, struct.pack("<H", 1 if self.bus_slave else 0))
            elif f.msg_id == 0x0007:
                self._command(f, now)

    def _answer(self, request, data, delay=0.0):
        if self.silent:
            return
        v = self.variant
        answer = Frame(request.source, v.address, request.msg_id, data)
        if self.misbehave is not None:
            self._misbehave(request, answer, delay)
        elif delay > 0:
            threading.Timer(delay, self._send, args=(answer,)).start()
        else:
            self._send(answer)

    # -- misbehaving answers ---------------------------------------------------
    def _misbehave(self, request, answer, delay):
        kind = request_kind(request)
        mode, late, garbage, wrong = self.misbehave.choose(self.variant.name, kind)
        now = time.monotonic()
        if mode == "never":
            return
        if mode == "late":
            delay = max(delay, late)
        if mode == "wrong_state":
            if kind == "version":
                data = bytes([1, 0])
            elif kind == "mode":
                data = struct.pack("<H", 0 if request.data[:1] == b"\x01" else 1)
            else:
                true_state = struct.unpack("<H", answer.data[:2])[0] if len(answer.data) >= 2 else -1
                data = struct.pack("<H", wrong if wrong != true_state else 7)
            answer = Frame(answer.target, answer.source, answer.msg_id, data)
        what = garbage if mode == "garbage" else answer
        items = [(now + delay, what)]
        if mode == "twice":  # the copy comes later, within a wait of the first
            items.append((now + delay + 0.4 * late, what))
        self._queue(items)

    def _queue(self, items):
        # One answer after the other, as a bootloader serves its line: nothing overtakes a
        # late answer.
        last = self._out[-1][0] if self._out else 0.0
        for due, what in items:
            last = max(due, last)
            self._out.append((last, what))
        if self._sender is None or not self._sender.is_alive():
            self._sender = threading.Thread(target=self._send_loop, daemon=True)
            self._sender.start()
        self._out_cond.notify_all()

    def _send_loop(self):
        with self.lock:
            while True:
                if not self._out:
                    if not self._out_cond.wait(5.0) and not self._out:
                        self._sender = None
                        return
                    continue
                due, what = self._out[0]
                left = due - time.monotonic()
                if left > 0:
                    self._out_cond.wait(left)
                    continue
                self._out.pop(0)
                self.lock.release()
                try:
                    if isinstance(what, Frame):
                        self._send(what)
                    elif self._send_raw is not None:
                        self._send_raw(what)
                finally:
                    self.lock.acquire()

    def _state_answer(self, f, state, delay=0.0):
        self.state = state
        self._answer(f, struct.pack("<H", state), delay)

    def _command(self, f, now):
        if not f.data:
            self.commands.append((now, "state"))
            if self.mode == "boot":
                shown = self.state if self.wrong_state is None else self.wrong_state
                self._answer(f, struct.pack("<H", shown))
            return
        cmd = f.data[0]
        self.commands.append((now, cmd))
        if cmd == 0x20:
            if self.mode == "app":
                threading.Timer(self.reset_s, self._enter_bootloader).start()
            else:
                self.state = STATE_READY
            return
        if self.mode != "boot":
            return  # the application does not take bootloader commands
        if cmd == 0x01 and len(f.data) >= 2:
            self._erase(f, f.data[1])
        elif cmd == 0x08:
            self._block(f, now)
        elif cmd == 0x10:
            crc, stored = self.variant.seal_of(self.flash)
            self.printer(self.variant.name, "crc %08x, seal %08x" % (crc, stored))
            self._state_answer(f, STATE_DONE if crc == stored else STATE_CRC_MISMATCH)
        elif cmd == 0x40:
            started = self.seal_ok()  # it never jumps into an image whose seal fails
            if started:
                self.mode = "app"
                self.running_image = bytes(self.flash)
                self.app_starts += 1
            if self.variant.address == codec.MOTOR:  # the only one that answers before it jumps
                self._state_answer(f, STATE_APP if started else STATE_NOT_STARTED)

    def _enter_bootloader(self):
        with self.lock:
            self.mode = "boot"
            self.state = STATE_READY

    def _erase(self, f, sector):
        span = self.variant.sectors.get(sector)
        if span is None:
            self._state_answer(f, STATE_BAD_ADDRESS)
            return
        lo, hi = span
        self.flash[lo:hi] = b"\xff" * (hi - lo)
        self._stuck_bit()
        self._state_answer(f, STATE_DONE)

    def _block(self, f, now):
        v = self.variant
        if len(f.data) < 7:
            self._state_answer(f, STATE_BAD_ADDRESS)
            return
        address, length = struct.unpack("<IH", f.data[1:7])
        payload = f.data[7:]
        index = len(self.blocks)
        self.blocks.append((now, address))
        off = v.offset(address)
        if length != len(payload) or length != v.block or off < 0 or off + length > v.size:
            self._state_answer(f, STATE_BAD_ADDRESS)
            return
        cell = self.flash[off:off + length]
        self.flash[off:off + length] = bytes(a & b for a, b in zip(cell, payload))
        self._stuck_bit()
        delay = self.late_s if self.late_block == index else 0.0
        self._state_answer(f, STATE_DONE, delay)

    def _stuck_bit(self):
        if self.corrupt:
            self.flash[0] &= 0xFE


class Bootloaders:
    """The three bootloaders on the lock controller's line (attached to its peer).

    take(frame) is called for every frame the service sends on HSL1 and returns True when a
    bootloader took it, or when nobody may answer it: while the lock controller runs its
    bootloader the bus is not relayed, and a device in its bootloader ignores application
    traffic.
    """

    def __init__(self, lock_peer, printer=None):
        send, raw = lock_peer.send, getattr(lock_peer, "write_raw", None)
        self.display = Bootloader(VARIANTS["display"], send, printer, raw)
        self.gd32 = Bootloader(VARIANTS["gd32"], send, printer, raw)
        self.motors = {name: Bootloader(VARIANTS[name], send, printer, raw)
                       for name in ("c20", "cw40")}
        self.motor = self.motors["c20"]

    def all(self):
        return [self.display, self.gd32] + list(self.motors.values())

    def misbehave(self, misbehaviour):
        """Every bootloader answers as MISBEHAVIOUR chooses (None: correctly, on time)."""
        for dev in self.all():
            with dev.lock:
                dev.misbehave = misbehaviour

    def fit_motor(self, name):
        """Which motor controller the bike has: "c20" or "cw40"."""
        self.motor = self.motors[name]
        return self.motor

    def device(self, name):
        if name in ("c20", "cw40"):
            return self.fit_motor(name)
        return {"display": self.display, "gd32": self.gd32}[name]

    def take(self, f):
        if f.target == codec.LOCK and f.source == codec.SERVICE and f.msg_id in (0x0003, 0x0007):
            self.gd32.on_frame(f)
            return True
        if self.gd32.running() == "boot":
            return True
        dev = {codec.DISPLAY: self.display, codec.MOTOR: self.motor}.get(f.target)
        if dev is None:
            return False
        if f.source == codec.BOOTLOADER and f.msg_id in (0x0003, 0x0007, 0xFF12):
            dev.on_frame(f)
            return True
        return dev.running() == "boot"

    def quiet(self):
        """True while the display's status broadcasts stop (it, or the relay, is in its bootloader)."""
        return self.gd32.running() == "boot" or self.display.running() == "boot"
