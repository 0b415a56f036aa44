"""A simple bike behind the lock controller: motor controller, display, 0-3 batteries."""

import struct
import threading
import time

from bench.vehicle import codec


class Battery:
    def __init__(self, index, soc=80):
        self.index = index                      # 1..3
        self.address = codec.BATTERIES[index - 1]
        self.soc = soc                          # %
        self.voltage = 36500                    # mV
        self.current = 0                        # mA, signed
        self.temperature = 25                   # deg C
        self.capacity = 9000                    # mAh left
        self.full_capacity = 11000
        self.charging = 0
        self.error = 0
        self.cycle_count = 42
        self.health = 97
        self.identity = {
            0xF500: b"ACME-BATT ",              # manufacturer, 10 bytes
            0xF501: b"AB-36V-11A",              # model
            0xF502: b"\x18\x0b\x14\x00",        # manufacture date
            0x0004: ("SN-BAT-%d" % index).encode().ljust(24, b"\x00"),
            0x0006: b"\x01\x00\x00\x00",
            0x0002: b"\x01\x02\x00\x07",
            0x0005: b"\x02\x00\x00\x00",
        }

    def register(self, msg_id):
        """Data of a register read, or None when the battery has no such register."""
        words = {0xF504: self.temperature, 0xF505: self.voltage, 0xF506: self.current & 0xFFFF,
                 0xF508: self.capacity, 0xF509: self.full_capacity, 0xF50A: self.cycle_count,
                 0xF50B: 3}
        if msg_id == 0xF507:
            return bytes([self.soc & 0xFF, 0])
        if msg_id == 0xF523:
            return bytes([self.charging])
        if msg_id == 0x1002:
            return bytes([self.error & 0xFF])
        if msg_id == 0xF50E:
            return bytes([self.health])
        if msg_id in words:
            return struct.pack("<H", words[msg_id])
        return self.identity.get(msg_id)


class Bike:
    """Riding or parked; updated by tick(). All values as the controllers report them."""

    def __init__(self, batteries=1):
        self.lock = threading.RLock()
        self.power_on = True
        self.riding = False
        self.motor_locked = False
        self.light_on = False
        self.odo = 12345                        # units of the controller
        self.speed = 0                          # 10-bit display figure
        self.cadence = 0
        self.support_level = 2
        self.motor_power = 0
        self.human_power = 0
        self.motor_error = 0
        self.odo_range = 420000                 # raw 32-bit, the service divides by 10000
        self.batteries = [Battery(i + 1) for i in range(batteries)]
        self.motor_identity = {
            0x0002: b"\x02\x01\x00\x05",
            0x0003: b"\x01\x00\x00\x02",
            0x0004: b"MC-SN-000123".ljust(24, b"\x00"),
            0xF41B: b"MC-500W".ljust(20, b"\x00"),
            0xF41C: b"bench-motor".ljust(30, b"\x00"),
        }
        self.display_identity = {
            0x0002: b"\x03\x00\x01\x09",
            0xF41B: b"DSP-200".ljust(20, b"\x00"),
            0xF41C: b"bench-display".ljust(30, b"\x00"),
        }
        self.lock_version = b"\x01\x04\x00\x02"
        self.lock_boot_version = b"\x01\x00\x00\x01"
        self._last = time.monotonic()

    def battery(self, address):
        for b in self.batteries:
            if b.address == address:
                return b
        return None

    def set_riding(self, on):
        with self.lock:
            self.riding = bool(on)

    def tick(self):
        with self.lock:
            now = time.monotonic()
            dt, self._last = now - self._last, now
            if self.riding and self.power_on and not self.motor_locked:
                self.speed = 250
                self.cadence = 70
                self.motor_power = 180
                self.human_power = 90
                self.odo += max(1, int(dt * 5))
                for b in self.batteries:
                    b.current = -3500
                    b.temperature = min(45, b.temperature + 1) if int(now) % 10 == 0 else b.temperature
                    if int(now) % 20 == 0 and b.soc > 5:
                        b.soc -= 1
            else:
                self.speed = self.cadence = self.motor_power = self.human_power = 0
                for b in self.batteries:
                    b.current = 0

    # -- register values of the motor controller and the display -------------
    def motor_value(self, msg_id):
        with self.lock:
            if msg_id == 0x010D:
                return struct.pack("<I", self.odo)
            if msg_id == 0x0120:
                return struct.pack("<I", self.odo_range)
            if msg_id == 0x0117:
                return bytes([self.support_level])
            if msg_id == 0x0711:
                return struct.pack("<H", self.motor_power)
            if msg_id == 0x0710:
                return struct.pack("<H", self.human_power)
            if msg_id == 0x1002:
                return struct.pack("<H", self.motor_error)
            if msg_id == 0x011A:
                return bytes([1 if self.motor_locked else 0, 0])
            if msg_id == 0x0119:
                return bytes([1 if self.light_on else 0, 0])
            return self.motor_identity.get(msg_id)

    def display_status(self):
        """Data of the display status 0xF106: speed in bits 6-7 of byte 2 and byte 3."""
        with self.lock:
            s = self.speed & 0x3FF
            return bytes([0, 0, (s & 0x03) << 6, s >> 2, 0, self.cadence & 0xFF])
