"""A block answer arriving past twice its wait must not be taken as the CRC verdict."""

import threading
import time

from bench.vehicle.images import TestImage
from tests.e2e.test_update_bootloaders import install


def test_seal_block_answer_past_twice_the_wait_is_no_crc_verdict(boot_bench):
    # data in the first 4 KiB (blocks 0 and 1) and the seal block (frame index 2); bit 0 of
    # the flash's first byte stuck at 0, so the device's own CRC check fails
    dev = install(boot_bench, "display", TestImage("display", [(0, b"\x01" * 4096)]))
    dev.corrupt = True
    dev.late_block = 2      # the seal block's first frame is answered ...
    dev.late_s = 10.5       # ... 10.5 s late: past twice its 5 s wait (5 s + 5 s rest)
    done = threading.Event()

    def slow_crc():
        # once the seal block's retry was answered, the device answers nothing more on
        # time (its CRC computation outlasts the 2 s wait)
        while not done.is_set():
            if len(dev.blocks) >= 4:
                dev.silent = True
                return
            time.sleep(0.005)

    t = threading.Thread(target=slow_crc, daemon=True)
    t.start()
    try:
        result, _, out = boot_bench.run("display")
    finally:
        done.set()
    # the device never reported a passed CRC check: no success, no switch to the application
    assert result == 0, out[-3000:]
    assert 0x40 not in [c for _, c in dev.commands]
