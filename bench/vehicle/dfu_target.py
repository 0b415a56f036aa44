"""The BLE board's bootloader on the MCU line: a secure-DFU target over SLIP.

SLIP: 0xC0 ends a packet, 0xDB 0xDC stands for 0xC0 and 0xDB 0xDD for 0xDB.
Requests (little-endian numbers), answered with 0x60, the opcode, a result
code (1 = success) and the values:

    0x01 create (type, size)   0x02 set PRN (count)     0x03 CRC -> offset, CRC-32
    0x04 execute               0x06 select (type) -> max size, offset, CRC-32
    0x07 get MTU -> MTU        0x08 write (bytes; no answer)
    0x09 ping (id) -> id       0x0C abort: back to the application

Object types: 1 command (the init packet), 2 data (the image, in objects of at
most max_data bytes). The CRC of the data objects runs over the whole image
received so far. When the last data object of an image is executed the image
is checked against its init packet (sizes, SHA-256) and activated: the board
restarts into its application after an application image, else into the
bootloader again (silent for a moment).

Faults for tests: wrong_crc (every CRC answer carries a wrong CRC),
bad_result {opcode: code}, mtu, silent (answers nothing), restart_at_once
(the last execute of an image is carried out but not answered: the board
restarts at once).

Misbehaving mode, misbehave(seed): per answered request, chosen by a seeded
random generator, the target answers on time, late (past the host's 5 s read
wait), twice, never (the request is carried out, its answer lost), with a wrong
state (the request is refused with an error code and not carried out) or with
garbage (random bytes in place of the answer). `choices` lists what was chosen.
"""

import hashlib
import random
import struct
import threading
import time
import zlib

from bench.vehicle import codec, dfu_package

END, ESC, ESC_END, ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD
SUCCESS, OP_NOT_SUPPORTED, INVALID_PARAMETER, INSUFFICIENT_RESOURCES = 0x01, 0x02, 0x03, 0x04
INVALID_OBJECT, UNSUPPORTED_TYPE, NOT_PERMITTED = 0x05, 0x07, 0x08
OP_NAMES = {0x01: "create", 0x02: "prn", 0x03: "crc", 0x04: "execute", 0x06: "select",
            0x07: "mtu", 0x08: "write", 0x09: "ping", 0x0C: "abort"}


def slip_encode(data):
    out = bytearray()
    for b in data:
        if b == END:
            out += bytes([ESC, ESC_END])
        elif b == ESC:
            out += bytes([ESC, ESC_ESC])
        else:
            out.append(b)
    out.append(END)
    return bytes(out)


class SlipReader:
    """Splits a byte stream into decoded packets; bad escapes drop the packet."""

    def __init__(self):
        self.buf = bytearray()
        self.esc = False
        self.bad = False
        self.dropped = 0

    def feed(self, data):
        out = []
        for b in data:
            if b == END:
                if self.buf and not self.bad and not self.esc:
                    out.append(bytes(self.buf))
                elif self.buf or self.bad or self.esc:
                    self.dropped += 1
                self.buf, self.esc, self.bad = bytearray(), False, False
            elif self.esc:
                self.esc = False
                if b == ESC_END:
                    self.buf.append(END)
                elif b == ESC_ESC:
                    self.buf.append(ESC)
                else:
                    self.bad = True
            elif b == ESC:
                self.esc = True
            else:
                self.buf.append(b)
        return out


class CompletedImage:
    def __init__(self, kind, data, started, completed):
        self.kind, self.data = kind, bytes(data)
        self.started, self.completed = started, completed
        self.crc32 = zlib.crc32(self.data) & 0xFFFFFFFF

    def __repr__(self):
        return "CompletedImage(%s, %d bytes, crc %08x)" % (self.kind, len(self.data), self.crc32)


class DfuTarget:
    """The bootloader's side of a DFU session; WRITE sends bytes on the line,
    TO_APP() is called when the board restarts into its application."""

    def __init__(self, write, to_app, printer=None, name="HSL2-dfu"):
        self._write = write
        self._to_app = to_app
        self.printer = printer or (lambda *_: None)
        self.name = name
        self.mtu = 131
        self.max_command = 512
        self.max_data = 4096
        self.restart_pause = 1.0      # silent while restarting into the bootloader
        self.execute_delay = 0.03     # an executed object is written to flash first
        self.wrong_crc = False
        self.bad_result = {}
        self.silent = False
        self.restart_at_once = False
        self.rng = None               # misbehaving mode: the seeded generator
        self.choices = []             # (opcode, how it was answered) in misbehaving mode
        self._how = "on time"
        self.images = []              # CompletedImage, in the order they completed
        self.requests = []            # (monotonic time, opcode, payload)
        self.rejected = []            # (opcode, result code) of failed requests
        self.unknown = 0              # packets that are no DFU request
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self._slip = SlipReader()
        self._quiet_until = 0.0
        self._reset()

    def _reset(self):
        self.prn = 0
        self._writes_since_prn = 0
        self.command = None           # bytearray being received
        self.command_size = 0
        self.init = None              # parsed init packet of the image in progress
        self.image = bytearray()      # executed data objects
        self.data_obj = None          # data object being received
        self.data_size = 0
        self.current = None           # object type the last create/select named
        self.image_started = None

    # -- the line ---------------------------------------------------------------
    def feed(self, data):
        """Takes bytes from the line; returns the number of DFU requests among them."""
        now = time.monotonic()
        if now < self._quiet_until:
            return 0                  # restarting: nothing is listening
        known = 0
        for pkt in self._slip.feed(data):
            with self.cond:
                self.requests.append((now, pkt[0], pkt[1:]))
                self.cond.notify_all()
            known += pkt[0] in OP_NAMES
            self._handle(pkt)
        return known

    # What a misbehaving target does with an answer instead of answering on time.
    MISBEHAVIOUR = ("late", "twice", "never", "wrong state", "garbage")
    # The share of answers that misbehave, chosen per run: some runs go through.
    RATES = (0.0, 0.02, 0.05, 0.1, 0.2, 0.4)
    LATE_S = (5.3, 6.5)

    def misbehave(self, seed):
        """From now on answers as the generator seeded with SEED decides."""
        self.rng = random.Random(seed)
        self.rate = self.rng.choice(self.RATES)
        self.choices = []

    def _choose(self, op):
        if self.rng is None or op == 0x08:
            return "on time"
        how = "on time"
        if self.rng.random() < self.rate:
            how = self.rng.choice(self.MISBEHAVIOUR)
        with self.lock:
            self.choices.append((op, how))
        return how

    def _late(self, packet):
        try:
            self._write(packet)
        except (OSError, ValueError):
            pass                      # the line was closed meanwhile

    def _answer(self, op, result=SUCCESS, values=b""):
        if self.silent:
            return
        result = self.bad_result.get(op, result)
        if result != SUCCESS:
            with self.lock:
                self.rejected.append((op, result))
            values = b""
        packet = slip_encode(bytes([0x60, op, result]) + values)
        how, self._how = self._how, "on time"
        if how == "never":
            return
        if how == "garbage":
            n = self.rng.randrange(1, 24)
            packet = bytes(self.rng.getrandbits(8) for _ in range(n))
            if self.rng.random() < 0.5:
                packet += bytes([END])
        if how == "late":
            threading.Timer(self.rng.uniform(*self.LATE_S), self._late, (packet,)).start()
            return
        self._write(packet)
        if how == "twice":
            self._write(packet)

    def _crc_values(self):
        if self.current == 1:
            data = bytes(self.command or b"")
        else:
            data = bytes(self.image) + bytes(self.data_obj or b"")
        crc = zlib.crc32(data) & 0xFFFFFFFF
        if self.wrong_crc:
            crc ^= 0xFFFFFFFF
        return struct.pack("<II", len(data), crc)

    # -- requests ---------------------------------------------------------------
    def _handle(self, pkt):
        op, args = pkt[0], pkt[1:]
        if op != 0x08:
            self.printer(self.name, "-> %s %s" % (OP_NAMES.get(op, "%02X" % op), args.hex(" ")))
        handler = {0x01: self._create, 0x02: self._set_prn, 0x03: self._crc, 0x04: self._execute,
                   0x06: self._select, 0x07: self._get_mtu, 0x08: self._write_obj,
                   0x09: self._ping, 0x0C: self._abort}.get(op)
        if handler is None:
            self.unknown += 1
            self._answer(op, OP_NOT_SUPPORTED)
            return
        self._how = self._choose(op)
        if self._how == "wrong state":
            self._how = "on time"
            with self.lock:
                self.rejected.append((op, NOT_PERMITTED))
            self._write(slip_encode(bytes([0x60, op, self.rng.choice(
                (NOT_PERMITTED, INVALID_OBJECT, OP_NOT_SUPPORTED, INVALID_PARAMETER))])))
            return
        handler(op, args)
        self._how = "on time"

    def _ping(self, op, args):
        self._answer(op, values=args[:1])

    def _set_prn(self, op, args):
        if len(args) < 2:
            return self._answer(op, INVALID_PARAMETER)
        self.prn = struct.unpack("<H", args[:2])[0]
        self._writes_since_prn = 0
        self._answer(op)

    def _get_mtu(self, op, _args):
        self._answer(op, values=struct.pack("<H", self.mtu))

    def _select(self, op, args):
        if not args or args[0] not in (1, 2):
            return self._answer(op, UNSUPPORTED_TYPE)
        self.current = args[0]
        if args[0] == 1:
            if self.image_started is None:
                self.image_started = time.monotonic()
            max_size = self.max_command
        else:
            max_size = self.max_data
        self._answer(op, values=struct.pack("<I", max_size) + self._crc_values())

    def _create(self, op, args):
        if len(args) < 5 or args[0] not in (1, 2):
            return self._answer(op, UNSUPPORTED_TYPE if args else INVALID_PARAMETER)
        kind, size = args[0], struct.unpack("<I", args[1:5])[0]
        if kind == 1:
            if size == 0 or size > self.max_command:
                return self._answer(op, INSUFFICIENT_RESOURCES)
            self.command, self.command_size, self.init = bytearray(), size, None
            self.image, self.data_obj = bytearray(), None
        else:
            if self.init is None:
                return self._answer(op, NOT_PERMITTED)
            if size == 0 or size > self.max_data:
                return self._answer(op, INSUFFICIENT_RESOURCES)
            self.data_obj, self.data_size = bytearray(), size
        self.current = kind
        self._answer(op)

    def _write_obj(self, op, args):
        target = self.command if self.current == 1 else self.data_obj
        if target is not None:
            target += args
        if self.prn:
            self._writes_since_prn += 1
            if self._writes_since_prn >= self.prn:
                self._writes_since_prn = 0
                self._answer(0x03, values=self._crc_values())

    def _crc(self, op, _args):
        self._answer(op, values=self._crc_values())

    def _execute(self, op, _args):
        time.sleep(self.execute_delay)
        if self.current == 1:
            if self.command is None or len(self.command) != self.command_size:
                return self._answer(op, NOT_PERMITTED)
            try:
                self.init = dfu_package.parse_init_packet(bytes(self.command))
            except ValueError as e:
                self.printer(self.name, "init packet refused: %s" % e)
                return self._answer(op, INVALID_OBJECT)
            return self._answer(op)
        if self.data_obj is None or len(self.data_obj) != self.data_size or self.init is None:
            return self._answer(op, NOT_PERMITTED)
        self.image += self.data_obj
        self.data_obj = None
        expected = self.init["sd_size"] + self.init["bl_size"] + self.init["app_size"]
        if len(self.image) < expected:
            return self._answer(op)
        if len(self.image) > expected or hashlib.sha256(self.image).digest() != self.init["sha256"]:
            self.printer(self.name, "image refused: size or hash differs")
            self.image = bytearray()
            return self._answer(op, INVALID_OBJECT)
        done = CompletedImage(self.init["kind"], self.image, self.image_started, time.monotonic())
        with self.cond:
            self.images.append(done)
            self.cond.notify_all()
        self.printer(self.name, "image complete: %r" % done)
        if not self.restart_at_once:
            self._answer(op)
        self._activate(done.kind)

    def _abort(self, op, _args):
        self._answer(op)
        self._reset()
        self._to_app(0.2)

    def _activate(self, kind):
        self._reset()
        if kind == "application":
            self._to_app(0.5)
        else:
            self._quiet_until = time.monotonic() + self.restart_pause

    # -- waiting ----------------------------------------------------------------
    def wait_images(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.images) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return list(self.images)

    def opcodes(self):
        with self.lock:
            return [op for _, op, _ in self.requests]

    @property
    def dropped(self):
        """Packets dropped for a bad escape (bytes that were no SLIP packet)."""
        return self._slip.dropped


class McuBootMode:
    """The MCU application's side of the boot-mode switch and, once switched,
    the bootloader with its DFU target; attached to the MCU board peer.

    In the application: a CaretFrame 0x20 with payload 0x01 (version query) is
    answered with command 0xB0 and the version; 0x54 with payload 0x01 is
    answered with 0xD4 and the board restarts into its bootloader. In the
    bootloader every byte on the line goes to the DFU target.
    Faults: app_silent (the application ignores the probes), start_in_boot().
    A bootloader that hears no DFU request for inactivity_timeout seconds
    restarts into the application it still holds.
    """

    APP_VERSION = bytes([1, 0, 7])

    def __init__(self, board, printer=None):
        self.board = board
        self.printer = printer or (lambda *_: None)
        self.in_boot = False
        self.app_silent = False
        self.switches = []            # monotonic times the application switched to boot
        self.returns = []             # monotonic times the board came back to its application
        self.inactivity_timeout = 12.0
        self._last_heard = time.monotonic()
        self.target = DfuTarget(board.write_raw, self.to_app, self.printer)
        board.raw_hook = self._raw
        board.caret_hook = self._caret
        threading.Thread(target=self._watch, name="HSL2-boot", daemon=True).start()

    def _watch(self):
        while True:
            time.sleep(0.2)
            if self.in_boot and time.monotonic() - self._last_heard > self.inactivity_timeout:
                self.printer(self.board.name, "bootloader idle, restarting the application")
                self._set_boot(False)

    def start_in_boot(self):
        self._set_boot(True)

    def _raw(self, data):
        if not self.in_boot:
            return False
        if self.target.feed(data):
            self._last_heard = time.monotonic()
        return True

    def _caret(self, c):
        if self.in_boot or self.app_silent:
            return
        if c.cmd == 0x20 and c.payload[:1] == b"\x01":
            self.board.write_raw(codec.caret(0xB0, b"\x01" + self.APP_VERSION))
        elif c.cmd == 0x54 and c.payload[:1] == b"\x01":
            self.board.write_raw(codec.caret(0xD4, b"\x01"))
            self.switches.append(time.monotonic())
            threading.Timer(0.3, self._set_boot, (True,)).start()

    def to_app(self, delay):
        threading.Timer(delay, self._set_boot, (False,)).start()

    def _set_boot(self, boot):
        self._last_heard = time.monotonic()
        self.board.reset_parser()
        if boot:
            self.target._reset()
        else:
            self.returns.append(time.monotonic())
        self.in_boot = boot
        self.printer(self.board.name, "board runs its %s" % ("bootloader" if boot else "application"))
