"""The power side of the MCU board on HSL2, from the board's point of view.

* Key line (0xF403): the board's key output is wired to the bike's power key.
  A press held for KEY_HOLD_S switches the bike on when it is off and off when
  it is on (one switch per press, like an e-bike's power button); the display's
  system status (0xF107) then reports 2 (on) or 0 (off).
* Ready-to-sleep (0xF42C with the low-power threshold) and power on/off
  (0xF42A): answered with the data echoed, every one recorded.
* Main battery: removed or restored on demand; the board's power report for
  the host (ROOT/run/backup-battery, "voltage_mv=N on_backup=0|1") follows it,
  and a restore raises the board's wake line (a callable given as `waker`,
  for instance ModemSim.wake_event, with event 5).
* Watchdog: every CaretFrame of class 0xFF is recorded with its time; while
  the watchdog is on and keep-alives stop for longer than the period, the
  board reports that it would reset the module (it does not).
"""

import threading
import time

from bench.vehicle import codec

KEY_HOLD_S = 1.0
WATCHDOG_UNIT_S = 1.0          # the MCU's unit of the period value
BOARD_POWER_FILE = "/run/backup-battery"

WD_KEEPALIVE, WD_PERIOD, WD_ON, WD_OFF = 0xFF, 0xA0, 0xB1, 0xB0
WD_NAMES = {WD_KEEPALIVE: "keep-alive", WD_PERIOD: "period", WD_ON: "on", WD_OFF: "off"}


def _quiet(*_):
    pass


class Watchdog:
    """The MCU's watchdog as the module drives it (class 0xFF caret frames)."""

    def __init__(self, printer=None, unit_s=WATCHDOG_UNIT_S):
        self.printer = printer or _quiet
        self.unit_s = unit_s
        self.lock = threading.Lock()
        self.frames = []               # (monotonic time, command, value)
        self.expiries = []             # (monotonic time, seconds without keep-alive)
        self.enabled = False
        self.period = 60
        self._fed = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="HSL2-watchdog", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(2)

    def on_caret(self, caret, t):
        if caret.cmd != 0xFF or len(caret.payload) != 3:
            return False
        cmd, value = caret.payload[0], int.from_bytes(caret.payload[1:3], "big")
        with self.lock:
            self.frames.append((t, cmd, value))
            if cmd == WD_PERIOD:
                self.period = value
            elif cmd == WD_ON:
                self.enabled, self.period, self._fed = True, value, t
            elif cmd == WD_OFF:
                self.enabled = False
            elif cmd == WD_KEEPALIVE:
                self._fed = t
        self.printer("HSL2", "-> watchdog %s %d" % (WD_NAMES.get(cmd, "%02X" % cmd), value))
        return True

    def commands(self, since=0.0):
        """[(time, command)] of the frames received since SINCE."""
        with self.lock:
            return [(t, c) for t, c, _ in self.frames if t >= since]

    def _watch(self):
        while not self._stop.wait(0.2):
            with self.lock:
                if not self.enabled or self._fed is None:
                    continue
                now = time.monotonic()
                silent = now - self._fed
                if silent <= self.period * self.unit_s:
                    continue
                self.expiries.append((now, silent))
                self._fed = now        # report again after another silent period
            self.printer("HSL2", "watchdog: no keep-alive for %.0f s: the MCU would reset the "
                                 "module (not done)" % silent)


class KeyLine:
    """The board's key output on the bike's power key."""

    def __init__(self, bike, printer=None, hold_s=KEY_HOLD_S, on_switch=None):
        self.bike = bike
        self.printer = printer or _quiet
        self.hold_s = hold_s
        self.on_switch = on_switch     # called after the bike switched
        self.held = False
        self.history = []              # (monotonic time, state)
        self._press = 0
        self._lock = threading.Lock()

    def set(self, state):
        with self._lock:
            self.history.append((time.monotonic(), state))
            if state and not self.held:
                self._press += 1
                timer = threading.Timer(self.hold_s, self._held_long, args=(self._press,))
                timer.daemon = True
                timer.start()
            self.held = bool(state)

    def _held_long(self, press):
        with self._lock:
            if not self.held or press != self._press:
                return
        with self.bike.lock:
            self.bike.power_on = not self.bike.power_on
            on = self.bike.power_on
        self.printer("HSL2", "key held %.1f s: bike switched %s" % (self.hold_s, "on" if on else "off"))
        if self.on_switch:
            self.on_switch()


class BoardPower:
    """Power behaviour of an McuBoard (see the module text); installed as mcu.power."""

    def __init__(self, mcu, bike, sandbox=None, printer=None, main_battery=True,
                 key_hold_s=KEY_HOLD_S, watchdog_unit_s=WATCHDOG_UNIT_S, waker=None,
                 on_switch=None):
        self.mcu = mcu
        self.sandbox = sandbox
        self.printer = printer or _quiet
        self.waker = waker
        self.watchdog = Watchdog(self.printer, watchdog_unit_s)
        self.key = KeyLine(bike, self.printer, key_hold_s, on_switch)
        self.ready_to_sleep = []       # (monotonic time, threshold)
        self.power_requests = []       # (monotonic time, data)
        mcu.main_battery = main_battery
        mcu.power = self
        self.write_report()

    def start(self):
        self.watchdog.start()
        return self

    def stop(self):
        self.watchdog.stop()

    # -- main battery ------------------------------------------------------------
    def remove_main_battery(self):
        self.mcu.main_battery = False
        self.write_report()
        self.printer("HSL2", "main battery removed: the module runs from its backup battery")

    def restore_main_battery(self):
        self.mcu.main_battery = True
        self.write_report()
        self.printer("HSL2", "main battery restored")
        if self.waker:
            self.waker(5)              # the board's wake line: MCU GPIO resume

    def write_report(self):
        if self.sandbox is None:
            return
        text = "voltage_mv=%d on_backup=%d\n" % (self.mcu.voltage, 0 if self.mcu.main_battery else 1)
        self.sandbox.write(BOARD_POWER_FILE, text)

    # -- frames ------------------------------------------------------------------
    def on_caret(self, caret, t):
        return self.watchdog.on_caret(caret, t)

    def answer(self, f):
        """Data of the board's answer to F, or None when F is not a power message."""
        if f.msg_id == 0xF403:
            if f.data:
                self.mcu.key_line = f.data[0]
                self.key.set(f.data[0])
            return bytes([self.mcu.key_line or 0, 0])
        if f.msg_id == 0xF42C and len(f.data) >= 2:
            threshold = int.from_bytes(f.data[:2], "little")
            self.ready_to_sleep.append((time.monotonic(), threshold))
            self.printer("HSL2", "module ready to sleep (threshold %d)" % threshold)
            return f.data[:2]
        if f.msg_id == 0xF42A and len(f.data) >= 2:
            self.power_requests.append((time.monotonic(), f.data[:2]))
            return f.data[:2]
        return None


def system_status_frame(bike):
    """The display's system status broadcast: 2 while the bike is on, 0 while off."""
    with bike.lock:
        on = bike.power_on
    return codec.Frame(codec.BROADCAST, codec.DISPLAY, 0xF107, bytes([2 if on else 0]))
