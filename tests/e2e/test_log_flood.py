"""A peer flooding the dealer line and the phone-app line with valid queries at
line speed, into a sandbox on a small file system of its own (a tmpfs in this
test's mount namespace): the log of each line stays within its budget, and the
emergency clean-up frees the disk, with no removed log file held open."""

import ctypes
import os
import threading
import time

import pytest

from bench import ptyns
from bench.sandbox import Sandbox
from bench.vehicle import codec

DISK = 24 << 20          # the small root
LOW = 3 << 20            # free space left before the start: below the 5 MiB threshold
THRESHOLD = 5242880      # the clean-up's threshold
BUDGET = 128 * 1024      # log bytes a minute of one line
TOOL = 0x09


def _mount_tmpfs(path, size):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                           ctypes.c_char_p]
    opts = ("size=%d,mode=0755" % size).encode()
    if libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, opts) != 0:
        return os.strerror(ctypes.get_errno())
    return None


def _umount(path):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.umount2(path.encode(), 2)  # MNT_DETACH


@pytest.fixture
def sandbox(build_dir, tmp_path):
    """The sandbox on a 24 MiB tmpfs (needs the test's private mount namespace)."""
    if ptyns.enter() is not None:
        pytest.skip("no private mount namespace for a small file system: %s" % ptyns.enter())
    disk = str(tmp_path / "disk")
    os.mkdir(disk)
    # The installed libraries come on top of the small root (a sanitizer build's
    # are larger than the whole of it).
    libs = sum(os.path.getsize(os.path.join(build_dir, name))
               for name in ("libIotSvr.so", "libIotSvrEx.so")
               if os.path.exists(os.path.join(build_dir, name)))
    err = _mount_tmpfs(disk, DISK + libs)
    if err:
        pytest.skip("tmpfs not mounted: %s" % err)
    sb = Sandbox(root=os.path.join(disk, "root"), build=build_dir)
    yield sb
    sb.close()
    _umount(disk)


def free_bytes(sb):
    st = os.statvfs(sb.root)
    return st.f_bfree * st.f_bsize


def held_deleted(pid, root):
    out = []
    d = "/proc/%d/fd" % pid
    for name in os.listdir(d):
        try:
            target = os.readlink(os.path.join(d, name))
        except OSError:
            continue
        if target.startswith(root) and target.endswith("(deleted)"):
            out.append(target)
    return out


def log_bytes(sb):
    total = 0
    for p in sb.log_files():
        try:
            total += os.path.getsize(p)
        except OSError:
            pass
    return total


class Flood:
    """Writes FRAME over and over at RATE bytes a second to a peer's line."""

    def __init__(self, peer, frame, rate):
        self.peer, self.frame, self.rate = peer, frame, rate
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.t0 = time.monotonic()
        self._thread.start()
        return self

    def _run(self):
        block = self.frame * max(1, 256 // len(self.frame))
        while not self._stop.is_set():
            if self.sent >= (time.monotonic() - self.t0) * self.rate:
                time.sleep(0.005)
                continue
            self.peer.write_raw(block)
            self.sent += len(block)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.sent


def test_flood_on_dealer_and_app_lines_keeps_the_disk_free(sandbox, cloud, make_modem, bike_bench):
    bench = bike_bench()
    make_modem()
    # The disk nearly full of today's log: the hour file the service appends to
    # holds it, so the clean-up has to remove the file the channels write.
    t = time.localtime()
    hour_file = sandbox.path("/iot/log/%04d%02d%02d/%02d.log" % (t.tm_year, t.tm_mon, t.tm_mday,
                                                                  t.tm_hour))
    os.makedirs(os.path.dirname(hour_file), exist_ok=True)
    with open(hour_file, "wb") as f:
        f.write(b"old log line\n" * ((free_bytes(sandbox) - LOW) // 13))
    assert free_bytes(sandbox) < THRESHOLD
    sandbox.set_ini(TidyDataInterval=300, BatteryReportInterval=300)
    proc = sandbox.start(extra_args=["--factory"])
    assert sandbox.wait_output(r"dealer line opened", timeout=60), sandbox.output()[-3000:]

    dealer_query = codec.frame(codec.SERVICE, TOOL, 0xF418, b"")   # version: answered
    app_query = codec.frame(codec.SERVICE, codec.APP, 0xF41B, b"")  # model: answered
    floods = [Flood(bench.dealer, dealer_query, 11520).start(),
              Flood(bench.mcu, app_query, 3840).start()]
    try:
        # the disk check (every 61 s) finds the disk short and removes today's logs
        assert sandbox.wait_output(r"force_clean_log remove_id", timeout=120), \
            "\n".join(l for l in sandbox.output().splitlines() if "check_root_disk" in l)
        cleaned_at = time.monotonic()
        recovered = sandbox.wait_for(lambda: free_bytes(sandbox) > THRESHOLD, timeout=10)
        print("free space %.1f MiB %.1f s after the clean-up" %
              (free_bytes(sandbox) / 1048576.0, time.monotonic() - cleaned_at))
        assert recovered, "free space stayed at %d bytes" % free_bytes(sandbox)
        assert sandbox.wait_for(lambda: not held_deleted(proc.pid, sandbox.root), timeout=3), \
            held_deleted(proc.pid, sandbox.root)
        # the log a flood causes: bounded by the lines' budgets
        sent0 = sum(f.sent for f in floods)
        log0 = log_bytes(sandbox)
        time.sleep(20)
        sent = sum(f.sent for f in floods) - sent0
        grown = log_bytes(sandbox) - log0
    finally:
        for f in floods:
            f.stop()
    ratio = grown / float(sent)
    print("flood: %d bytes in, %d bytes of log in 20 s: %.3f log bytes per input byte" %
          (sent, grown, ratio))
    assert sandbox.running()
    assert free_bytes(sandbox) > THRESHOLD
    # at most two budget windows of each line in 20 s, and the rest of the service
    assert grown <= 4 * BUDGET + (256 << 10), grown
    assert ratio < 2.0
