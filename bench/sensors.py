"""The module's motion sensors as the kernel shows them: two input devices in
the sandbox's sysfs (accelerometer and gyroscope), their attributes, the
sensor power switch, and the GNSS antenna amplifier's GPIO. A script moves the
values the way a bike would:

* parked  - standing still, sensor noise only;
* riding  - small pitching with road noise;
* lift    - someone lifts the bike and rocks it (about 8 degrees of pitch);
* fall    - the bike falls over (about 88 degrees), rocks twice on its side
            and lies there;
* carried - someone carries the bike: it rocks by about 8 degrees, twice a
            second, for as long as the segment lasts;
* zeros   - the accelerometer and the gyroscope read 0 0 0 (a sensor that
            lost its configuration, or a read of a half-written value);
* a sequence "parked:5,lift,parked:3,fall": segments with their seconds (a
  segment without seconds lasts its natural length, the last one forever).

Values follow the documented attribute formats ("%d %d %d" counts; ranges 0:
16384 counts per g, 16.384 counts per degree per second). Like the kernel's
attributes, the two value files keep their inode: each sample is written in
place at offset 0 with a fixed width (a reader holding the file open reads
the new value from its start). Written from those formats only; it shares no
code with the service.
"""

import math
import os
import random
import threading
import time

INPUT = "/sys/devices/virtual/input/input%d/"
COUNTS_PER_G = 16384.0
COUNTS_PER_DPS = 16.384

NATURAL = {"lift": 2.5, "fall": 3.0, "parked": 5.0, "riding": 10.0, "carried": 10.0,
           "zeros": 0.5}


def _steps(seq):
    """Pitch made of quick (0.1 s) moves to the angles of SEQ [(t, angle)]."""
    def pitch(t):
        ang, rate = 0.0, 0.0
        for ts, a in seq:
            prev = ang
            if t >= ts + 0.1:
                ang = a
            elif t >= ts:
                ang = prev + (a - prev) * (t - ts) / 0.1
                rate = (a - prev) / 0.1
        return ang, rate
    return pitch


PROFILES = {
    "parked": lambda t: (0.0, 0.0),
    "riding": lambda t: (1.5 * math.sin(2 * math.pi * 0.7 * t),
                         1.5 * 2 * math.pi * 0.7 * math.cos(2 * math.pi * 0.7 * t)),
    "lift": _steps([(0.2, 8.0), (0.7, 0.0), (1.2, 8.0), (1.7, 0.0)]),
    "fall": _steps([(0.2, 88.0), (0.7, 10.0), (1.2, 88.0), (1.7, 10.0), (2.2, 88.0)]),
    "carried": lambda t: (8.0 * math.sin(2 * math.pi * 2.0 * t),
                          8.0 * 2 * math.pi * 2.0 * math.cos(2 * math.pi * 2.0 * t)),
    "zeros": lambda t: (0.0, 0.0),
}
NOISE_G = {"parked": 0.0008, "riding": 0.01, "lift": 0.001, "fall": 0.001, "carried": 0.002,
           "zeros": 0.0}


def parse_script(text):
    """[(profile, seconds or None)] of a script text."""
    out = []
    for part in (text or "parked").split(","):
        name, _, secs = part.strip().partition(":")
        if name not in PROFILES:
            raise ValueError("unknown sensor profile %r (%s)" % (name, ", ".join(PROFILES)))
        out.append((name, float(secs) if secs else None))
    return out


class SensorBench:
    def __init__(self, sandbox, script="parked", rate_hz=50, printer=None, accel=0, gyro=1,
                 names=("icm42607_accel", "icm42607_gyro")):
        self.sb = sandbox
        self.rate = rate_hz
        self.printer = printer or (lambda line, text: None)
        self.accel, self.gyro = accel, gyro
        self.names = names
        self.lock = threading.Lock()
        self.segments = parse_script(script)
        self.t0 = time.monotonic()
        self.current = None
        self.pitch = 0.0
        self._stop = threading.Event()
        self._thread = None
        self.rng = random.Random(7)
        self._value_fds = {}

    # -- sysfs ------------------------------------------------------------------
    def attr_path(self, dev, name):
        return self.sb.path(INPUT % dev + name)

    def _write(self, device_path, text):
        p = self.sb.path(device_path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        tmp = p + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, p)  # a reader never sees half a value

    def _write_value(self, device_path, text):
        fd = self._value_fds.get(device_path)
        if fd is None:
            p = self.sb.path(device_path)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            self._value_fds[device_path] = fd
        os.pwrite(fd, ("%-40s" % text).encode() + b"\n", 0)

    def read_attr(self, dev, name):
        try:
            with open(self.attr_path(dev, name)) as f:
                return f.read().strip()
        except OSError:
            return None

    def start(self):
        a, g = INPUT % self.accel, INPUT % self.gyro
        self._write(a + "name", self.names[0] + "\n")
        self._write(g + "name", self.names[1] + "\n")
        for attr, value in (("enable", "0"), ("acc_range", "0"), ("acc_odr", "8"),
                            ("anymot_threshold", "20"), ("anymot_duration", "1"),
                            ("temperature", "0x400")):
            self._write(a + attr, value + "\n")
        for attr, value in (("gyro_enable", "0"), ("gyro_range", "0"), ("gyro_odr", "8")):
            self._write(g + attr, value + "\n")
        self._write("/sys/bus/i2c/drivers/bmi160/codec_power", "0\n")
        for p in ("/sys/class/gpio/export", "/sys/class/gpio/gpio4/direction",
                  "/sys/class/gpio/gpio4/value"):
            self._write(p, "")
        self._sample()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(2)
        for fd in self._value_fds.values():
            os.close(fd)
        self._value_fds.clear()

    # -- script -----------------------------------------------------------------
    def play(self, script):
        """Replaces the script; it starts now."""
        segs = parse_script(script)
        with self.lock:
            self.segments = segs
            self.t0 = time.monotonic()
        self.printer("sensors", "script %s" % script)

    def _profile_at(self, t):
        with self.lock:
            segs = list(self.segments)
        for i, (name, secs) in enumerate(segs):
            length = secs if secs is not None else (None if i == len(segs) - 1 else NATURAL[name])
            if length is None or t < length:
                return name, t
            t -= length
        return segs[-1][0], t

    def _sample(self):
        name, t = self._profile_at(time.monotonic() - self.t0)
        if name != self.current:
            self.current = name
            self.printer("sensors", "now %s" % name)
        if name == "zeros":
            self.pitch = 0.0
            self._write_value(INPUT % self.accel + "acc_value", "0 0 0")
            self._write_value(INPUT % self.gyro + "gyro_value", "0 0 0")
            return
        pitch, rate = PROFILES[name](t)
        pitch = max(-89.5, min(89.5, pitch))
        self.pitch = pitch
        n = NOISE_G[name]
        z = math.cos(math.radians(pitch)) + self.rng.gauss(0, n)
        x = math.sin(math.radians(pitch)) + self.rng.gauss(0, n)
        y = self.rng.gauss(0, n)
        acc = " ".join(str(int(round(v * COUNTS_PER_G))) for v in (x, y, z))
        gyr = " ".join(str(int(round(v * COUNTS_PER_DPS)))
                       for v in (rate + self.rng.gauss(0, 0.2), self.rng.gauss(0, 0.2),
                                 self.rng.gauss(0, 0.2)))
        self._write_value(INPUT % self.accel + "acc_value", acc)
        self._write_value(INPUT % self.gyro + "gyro_value", gyr)

    def _run(self):
        period = 1.0 / self.rate
        while not self._stop.wait(period):
            self._sample()

    def enabled(self):
        return (self.read_attr(self.accel, "enable") == "1"
                and self.read_attr(self.gyro, "gyro_enable") == "1")


def attach(sandbox, args, printer):
    """Starts the sensors for `python3 -m bench up` (always: a bike has them)."""
    return SensorBench(sandbox, script=getattr(args, "sensors", None) or "parked",
                       printer=printer).start()


def add_up_args(up):
    up.add_argument("--sensors", metavar="SCRIPT",
                    help="motion sensor script: parked, riding, lift, fall, carried, zeros "
                         "or a sequence such as parked:5,fall (default parked)")
