"""The two board peers: the MCU/BLE board on HSL2 and the lock controller on HSL1."""

import collections
import os
import random
import select
import threading
import time

from bench.vehicle import codec
from bench.vehicle.codec import Frame
from bench.vehicle.mcu_power import system_status_frame
from bench.vehicle.dfu_target import McuBootMode
from bench.vehicle.model import Bike


def _quiet(*_):
    pass


class _LinePeer:
    """Reads the master side of a pty in a thread and hands parsed items to on_item()."""

    name = "line"
    # items kept for the tests' and the console's look back: the newest ones, so that a long
    # run (a fleet of bikes for hours) does not grow without end; an hour of a busy line fits
    keep = 20000

    def __init__(self, line, printer=None, packages=False, carets=False):
        self.line = line
        self.printer = printer or _quiet
        self.parser = codec.StreamParser(packages=packages, carets=carets)
        self.received = collections.deque(maxlen=self.keep)  # (monotonic time, item)
        self.cond = threading.Condition()
        self._stop = threading.Event()
        self._write_lock = threading.RLock()
        self.silent = False            # fault: answer nothing
        self.bad_crc = False           # fault: corrupt the CRC of every answer
        self.split_pause = 0.0         # fault: split answers with a pause (seconds)
        self.raw_hook = None           # raw_hook(bytes) -> True when it took the bytes
        self.pacer = None              # bench.vehicle.pacing.LinePacer: the line's real speed
        self._thread = threading.Thread(target=self._run, name=self.name, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(3)

    def _run(self):
        fd = self.line.fileno()
        while not self._stop.is_set():
            try:
                r, _, _ = select.select([fd], [], [], 0.2)
                if not r:
                    continue
                data = os.read(fd, 4096)
            except OSError:
                time.sleep(0.2)
                continue
            if not data:
                continue
            if self.pacer:
                self.pacer.arrive(len(data))
            if self.raw_hook and self.raw_hook(data):
                continue
            now = time.monotonic()
            for item in self.parser.feed(data):
                with self.cond:
                    self.received.append((now, item))
                    self.cond.notify_all()
                try:
                    self.on_item(item)
                except Exception as e:  # a peer bug must not kill the line
                    self.printer(self.name, "peer error: %r" % e)

    def on_item(self, item):
        pass

    def reset_parser(self):
        self.parser = codec.StreamParser(packages=self.parser.packages, carets=self.parser.carets)

    # -- writing ---------------------------------------------------------------
    def write_raw(self, data):
        with self._write_lock:
            if self.pacer:
                self.pacer.depart(len(data))
            self.line.write(data)

    def send(self, f):
        """Sends a frame with the fault settings applied."""
        raw = f.encode() if isinstance(f, Frame) else bytes(f)
        if self.bad_crc:
            raw = raw[:-3] + bytes([raw[-3] ^ 0xFF]) + raw[-2:]
        self.printer(self.name, "<- %s%s" % (codec.describe(f) if isinstance(f, Frame) else raw.hex(" "),
                                             " (bad crc)" if self.bad_crc else ""))
        with self._write_lock:  # a split frame is never interleaved with another
            if self.split_pause > 0 and len(raw) > 4:
                self.write_raw(raw[:4])
                time.sleep(self.split_pause)
                self.write_raw(raw[4:])
            else:
                self.write_raw(raw)

    def inject_garbage(self, n, seed=None):
        rnd = random.Random(seed)
        data = bytes(rnd.getrandbits(8) for _ in range(n)) if n < 65536 else os.urandom(n)
        self.write_raw(data)
        return data

    # -- waiting ---------------------------------------------------------------
    def items(self, kind=None, since=0.0):
        with self.cond:
            return [(t, i) for t, i in self.received if t >= since and (kind is None or isinstance(i, kind))]

    def frames(self, since=0.0):
        return [i for _, i in self.items(Frame, since)]

    def wait_item(self, pred, timeout=10.0, since=0.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, i in self.received:
                    if t >= since and pred(i):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def wait_frame(self, msg_id, timeout=10.0, since=0.0, **fields):
        def match(i):
            return isinstance(i, Frame) and i.msg_id == msg_id and all(
                getattr(i, k) == v for k, v in fields.items())
        return self.wait_item(match, timeout, since)


class McuBoard(_LinePeer):
    """The MCU board with the BLE chip on HSL2.

    Answers the service's polls 0xF402 (backup-battery voltage, big-endian) and
    0xF404 (main battery present), 0xF413 (version) and 0xF403 (key line); the
    BLE chip answers queries forwarded for bus devices to the requester. It
    records CaretFrames and what the app receives (unwrapped BlePackages), and
    injects frames from the phone app.
    """

    name = "HSL2"

    def __init__(self, line, printer=None, voltage=3950, main_battery=True):
        super().__init__(line, printer, packages=True, carets=True)
        self.voltage = voltage
        self.main_battery = main_battery
        self.version = b"\x02\x01\x00\x03"
        self.mac = bytes.fromhex("c0ffee123456")
        self.key_line = None
        self.power = None              # mcu_power.BoardPower: key line, sleep, watchdog
        self.caret_hook = None
        self.boot = McuBootMode(self, printer)  # boot-mode switch and DFU target

    def on_item(self, item):
        if isinstance(item, codec.Caret):
            if self.power is None or not self.power.on_caret(item, time.monotonic()):
                self.printer(self.name, "-> caret %02X %s" % (item.cmd, item.payload.hex(" ")))
            if self.caret_hook:
                self.caret_hook(item)
            return
        if isinstance(item, codec.Package):
            self.printer(self.name, "-> app gets %s" % codec.describe(item.frame))
            return
        f = item
        self.printer(self.name, "-> %s" % codec.describe(f))
        if self.silent or f.target != codec.BLE:
            return
        answer = self.answer(f)
        if answer is not None:
            self.send(Frame(f.source, codec.BLE, f.msg_id, answer))

    def answer(self, f):
        if self.power is not None:
            data = self.power.answer(f)
            if data is not None:
                return data
        if f.msg_id == 0xF402:
            return self.voltage.to_bytes(2, "big")
        if f.msg_id == 0xF404:
            return bytes([1 if self.main_battery else 0])
        if f.msg_id == 0xF413:
            return self.version
        if f.msg_id == 0xF414:
            return self.mac
        if f.msg_id == 0xF403:
            if f.data:
                self.key_line = f.data[0]
            return bytes([self.key_line or 0, 0])
        if f.msg_id in (0xF41A, 0xF415, 0xF416):
            return b"\x00\x00"
        return None

    def app_sends(self, target, msg_id, data=b""):
        """The phone app sends a frame through the BLE chip."""
        f = Frame(target, codec.APP, msg_id, data)
        self.send(f)
        return f

    def app_received(self, since=0.0):
        return [i.frame for _, i in self.items(codec.Package, since)]

    def carets(self, since=0.0):
        return [i for _, i in self.items(codec.Caret, since)]


class LockController(_LinePeer):
    """The lock controller on HSL1 and the bike bus behind it.

    Answers the 50-frame poll for the devices present, broadcasts the system
    status 0xF107 once a second, executes lock (0x011A) and light (0x0119)
    commands, answers identity reads and forwards frames meant for the app.
    """

    name = "HSL1"

    def __init__(self, line, printer=None, bike=None, status_interval=1.0):
        super().__init__(line, printer)
        self.bike = bike or Bike()
        self.status_interval = status_interval
        self.broadcasts = {}           # msg id -> last data the service broadcast
        self.bootloaders = None        # bench.vehicle.bootloaders.Bootloaders, when fitted
        self._status_thread = threading.Thread(target=self._status_loop, name="HSL1-status",
                                               daemon=True)

    def start(self):
        super().start()
        if self.status_interval:
            self._status_thread.start()
        return self

    def _status_loop(self):
        while not self._stop.wait(self.status_interval):
            self.bike.tick()
            if not self.silent and not (self.bootloaders and self.bootloaders.quiet()):
                self.send_status()

    def send_status(self):
        self.send(system_status_frame(self.bike))

    def poll_frames(self, since=0.0):
        """(time, frame) of the frames the service sent from its poll schedule."""
        return [(t, i) for t, i in self.items(Frame, since)
                if i.source == codec.SERVICE and (i.is_query or i.target == codec.BROADCAST)]

    def on_item(self, f):
        self.printer(self.name, "-> %s" % codec.describe(f))
        if self.bootloaders is not None and self.bootloaders.take(f):
            return
        if f.target == codec.BROADCAST:
            self.broadcasts[f.msg_id] = f.data
            return
        if self.silent:
            return
        answer = self.answer(f)
        if answer is not None:
            self.send(answer)

    def answer(self, f):
        b = self.bike
        if f.target == codec.MOTOR:
            if f.msg_id == 0x011A and f.data:
                with b.lock:
                    b.motor_locked = bool(f.data[0] & 1)
                return f.reply(bytes([f.data[0], 0]))
            if f.msg_id == 0xF106 and f.is_query:
                return Frame(f.source, codec.DISPLAY, 0xF106, b.display_status())
            if f.msg_id in (0xF105,):   # display control relayed from the app
                return None
            data = b.motor_value(f.msg_id) if f.is_query else None
            return f.reply(data) if data is not None else None
        if f.target == codec.DISPLAY:
            if f.msg_id == 0xF107 and f.is_query:  # asked for, the status goes to everyone
                return system_status_frame(b)
            if f.msg_id == 0x0119 and f.data:
                with b.lock:
                    b.light_on = bool(f.data[0] & 1)
                return f.reply(bytes([f.data[0], 0]))
            data = b.display_identity.get(f.msg_id) if f.is_query else None
            return f.reply(data) if data is not None else None
        if f.target in codec.BATTERIES:
            bat = b.battery(f.target)
            if bat is None or not f.is_query:
                return None
            data = bat.register(f.msg_id)
            return f.reply(data) if data is not None else None
        if f.target == codec.LOCK and f.is_query:
            if f.msg_id == 0xF40D:
                return f.reply(b.lock_version)
            if f.msg_id in (0xF40E, 0x0003):   # 0x0003: the dealer tool's name for it
                return f.reply(b.lock_boot_version)
        return None

    def device_sends(self, source, msg_id, data=b"", target=codec.SERVICE):
        """A bus device (display, motor, battery) sends a frame to the service."""
        f = Frame(target, source, msg_id, data)
        self.send(f)
        return f
