"""Firmware of the display, the motor controller and the lock controller through their
bootloaders: images made by srec_cat, sent by the service's hand-overs over the lock
controller's pty, received by the bench's bootloaders into their flash models."""

import os
import re
import threading
import time

import pytest

from bench.vehicle import codec
from bench.vehicle.bootloaders import Misbehaviour, factory_flash
from bench.vehicle.images import TestImage

HEX_PATHS = {"display": "/iot/conf/DC35_CAN.hex", "c20": "/iot/conf/C20.hex",
             "cw40": "/iot/conf/CW40.hex", "gd32": "/iot/conf/GD32.hex"}
# the hand-overs, and for the motor controller the run below its key-line hold
DRIVER = {"display": ["display"], "gd32": ["gd32"], "c20": ["run", "c20"], "cw40": ["run", "cw40"]}
KEY_LINE_PLACEHOLDER = "notify_ble_reset_key_line: not available in this build"


def install(boot_bench, kind, image, crlf=False, block_size=None):
    image.write_hex(boot_bench.sb.path(HEX_PATHS[kind]), crlf=crlf, block_size=block_size)
    return boot_bench.boot.device(kind)


def assert_holds(boot_bench, dev, image):
    assert boot_bench.sb.wait_for(lambda: dev.running() == "app", 5), "not back in its application"
    assert bytes(dev.flash) == image.flash, "flash differs from the image"
    assert dev.flash[-4:] == image.seal.to_bytes(4, "little")
    assert dev.running_image == image.flash


@pytest.mark.parametrize("kind", ["display", "c20", "cw40", "gd32"])
def test_srec_cat_image_is_flashed_whole(boot_bench, kind):
    image = TestImage.random(kind, seed=11)
    dev = install(boot_bench, kind, image, crlf=(kind == "cw40"))
    result, seconds, out = boot_bench.run(*DRIVER[kind])
    assert result == 1, out[-2000:]
    assert_holds(boot_bench, dev, image)
    # every block with data went, in order (a retry on a slow answer repeats one);
    # the OTA mode kept the poll quiet meanwhile
    sent = [a for _, a in dev.blocks]
    assert [a for i, a in enumerate(sent) if i == 0 or sent[i - 1] != a] == \
        image.blocks_with_data()
    first, last = dev.blocks[0][0], dev.blocks[-1][0]
    assert [f for t, f in boot_bench.lock.poll_frames() if first <= t <= last] == []
    assert boot_bench.ota_mode_after == 0
    if kind in ("c20", "cw40"):
        disp = boot_bench.boot.display
        assert [c for _, c in disp.commands] == ["mode", "mode"]  # slave, then master again
        assert not disp.bus_slave


@pytest.mark.parametrize("kind,regions,blocks", [
    # only the first 4 KiB programmed: two blocks and the last one (the seal)
    ("display", [(0, bytes(range(256)) * 16)], [0x08004000, 0x08004800, 0x0803F800]),
    ("gd32", [(0, bytes(range(256)) * 4)], [0x08004000, 0x0801FC00]),
    ("c20", [(0x4000, bytes(range(256)) * 8)], [0x3E8000 + 8 * 1024, 0x3E8000 + 55 * 1024]),
])
def test_erased_blocks_are_skipped(boot_bench, kind, regions, blocks):
    image = TestImage(kind, regions)
    dev = install(boot_bench, kind, image)
    result, _, out = boot_bench.run(*DRIVER[kind])
    assert result == 1, out[-2000:]
    assert [a for _, a in dev.blocks] == blocks
    assert_holds(boot_bench, dev, image)


def test_motor_handover_holds_the_key_line(boot_bench):
    image = TestImage.random("cw40", seed=5)
    dev = install(boot_bench, "cw40", image)
    result, _, out = boot_bench.run("motor", 1)
    if result == 0 and KEY_LINE_PLACEHOLDER in boot_bench.log_text():
        pytest.skip("the key-line hold (power) is a placeholder in this build")
    assert result == 1, out[-2000:]
    assert_holds(boot_bench, dev, image)
    key = [f.data[:1] for f in boot_bench.mcu.frames() if f.msg_id == 0xF403 and f.data]
    assert key[0] == b"\x01" and key[-1] == b"\x00"
    assert boot_bench.ota_mode_after == 0


def test_motor_update_goes_on_when_the_display_stays_bus_master(boot_bench):
    image = TestImage.random("c20", size=8192, seed=9)
    dev = install(boot_bench, "c20", image)
    boot_bench.boot.display.slave_refused = True
    result, _, out = boot_bench.run("run", "c20")
    assert result == 1, out[-2000:]
    assert "display enter slave mode err" in out
    assert [c for _, c in boot_bench.boot.display.commands] == ["mode"] * 4  # 3 tries, master
    assert_holds(boot_bench, dev, image)


def test_bootloader_version_1_fails_and_the_device_stays_in_its_application(boot_bench):
    dev = install(boot_bench, "display", TestImage.random("display", size=8192))
    dev.boot_version = 1
    result, _, out = boot_bench.run("display")
    assert result == 0
    assert "check_boot_version err" in out
    cmds = [c for _, c in dev.commands]
    assert cmds == ["version"] * 15  # 5 queries in each of 3 attempts, nothing else
    assert dev.running() == "app" and bytes(dev.flash) == bytes(factory_flash(dev.variant))


def test_crc_mismatch_fails_the_update(boot_bench):
    dev = install(boot_bench, "display", TestImage("display", [(0, b"\x01" * 4096)]))
    dev.corrupt = True  # a stuck bit in the flash's first byte
    result, _, out = boot_bench.run("display")
    assert result == 0
    assert "check_display_crc_cmd err" in out
    assert [c for _, c in dev.commands].count(0x10) == 9  # 3 checks in each of 3 attempts
    assert 0x40 not in [c for _, c in dev.commands]
    assert dev.running() == "boot"


def test_late_block_answer_is_sent_again(boot_bench):
    image = TestImage.random("display", size=6144, seed=3)
    dev = install(boot_bench, "display", image)
    dev.late_block = 1  # the second block frame is answered 6 s late (the wait is 5 s)
    result, _, out = boot_bench.run("display")
    assert result == 1, out[-2000:]
    sent = [a for _, a in dev.blocks]
    assert sent[1] == sent[2] == 0x08004800
    assert_holds(boot_bench, dev, image)


def test_seal_block_answer_past_twice_its_wait_is_no_crc_verdict(boot_bench):
    # data in the first 4 KiB (blocks 0 and 1) and the seal block (frame index 2); bit 0 of
    # the flash's first byte stuck at 0, so the device's own CRC check fails
    dev = install(boot_bench, "display", TestImage("display", [(0, b"\x01" * 4096)]))
    dev.corrupt = True
    dev.late_block = 2      # the seal block's first frame is answered ...
    dev.late_s = 10.5       # ... 10.5 s late: past twice its 5 s wait
    done = threading.Event()

    def slow_crc():
        # once the seal block's retry went out, the device answers nothing more on time
        # (its CRC computation outlasts every wait)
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
    # the device never reported a passed CRC check: no success, no switch to its
    # application, and it sits in its bootloader where the next attempt reaches it
    assert result == 0, out[-3000:]
    assert 0x40 not in [c for _, c in dev.commands]
    assert dev.running() == "boot"


@pytest.mark.parametrize("kind,runs", [("display", 3), ("c20", 1)])
def test_unconfirmed_bootloader_is_switched_back(boot_bench, kind, runs):
    dev = install(boot_bench, kind, TestImage.random(kind, size=4096))
    dev.wrong_state = 7
    result, _, out = boot_bench.run(*DRIVER[kind])
    assert result == 0
    cmds = [c for _, c in dev.commands]
    assert 0x01 not in cmds and 0x08 not in cmds  # nothing erased or written
    assert cmds.count(0x40) == runs  # after each run (the hand-over makes 3)
    assert boot_bench.sb.wait_for(lambda: dev.running() == "app", 5)
    assert bytes(dev.flash) == bytes(factory_flash(dev.variant))


def test_silent_lock_controller_bootloader_fails(boot_bench):
    dev = install(boot_bench, "gd32", TestImage.random("gd32", size=1024))
    dev.silent = True
    result, seconds, out = boot_bench.run("gd32")
    assert result == 0
    assert out.count("not response") == 15
    assert seconds >= 15  # 5 version queries of 1 s in each of 3 attempts
    assert dev.running() == "app"


def test_unreadable_hex_file_is_not_flashed(boot_bench):
    image = TestImage.random("display", size=4096)
    text = image.hex_text()
    lines = text.splitlines()
    lines[3] = lines[3][:-2] + ("00" if lines[3][-2:] != "00" else "01")  # a bad checksum
    boot_bench.sb.write(HEX_PATHS["display"], "\n".join(lines) + "\n")
    dev = boot_bench.boot.display
    result, _, out = boot_bench.run("display")
    assert result == 0
    assert "HEX file parsing error" in out
    assert dev.commands == []  # the display was never addressed
    assert [f for f in boot_bench.lock.frames() if f.source == codec.BOOTLOADER] == []


# Full-size images in the usual layout of 16-byte records with CR LF are larger than the
# file limits this service had (300000 bytes for the lock controller, 614400 for the CW40);
# they must be read and flashed whole.
@pytest.mark.parametrize("kind,old_limit", [("gd32", 300000), ("cw40", 614400),
                                              ("display", 716800)])
def test_full_size_image_in_16_byte_records_is_flashed(boot_bench, kind, old_limit):
    image = TestImage.random(kind, seed=21)
    dev = install(boot_bench, kind, image, crlf=True, block_size=16)
    size = len(open(boot_bench.sb.path(HEX_PATHS[kind]), "rb").read())
    if kind != "display":
        assert size > old_limit
    result, _, out = boot_bench.run(*DRIVER[kind])
    assert result == 1, out[-2000:]
    assert_holds(boot_bench, dev, image)


def test_cw40_record_at_an_odd_address_lands_there(boot_bench):
    # srec_cat writes the two bytes as one record at 0x08005001
    image = TestImage("cw40", [(1, b"\xAA\xBB"), (0x801, b"\x11\x22\x33")])
    text = image.hex_text()
    assert ":02500100AABB48" in text
    dev = install(boot_bench, "cw40", image)
    result, _, out = boot_bench.run(*DRIVER["cw40"])
    assert result == 1, out[-2000:]
    assert dev.flash[:4] == b"\xff\xaa\xbb\xff"
    assert_holds(boot_bench, dev, image)


# A file that is no HEX image (an error page served with status 200, a HEX file behind a
# byte-order mark or a blank line) is never flashed: result 0, nothing sent to the device.
@pytest.mark.parametrize("kind,prefix", [
    ("display", "<!DOCTYPE html>\n<html><body>" + "<p>Please sign in to continue.</p>\n" * 340
     + "</body></html>\n"),
    ("gd32", "\ufeff"),
    ("cw40", "\n"),
    ("c20", "\r\n"),
], ids=["display-html-page", "gd32-byte-order-mark", "cw40-blank-line", "c20-blank-crlf-line"])
def test_file_that_is_no_image_is_not_flashed(boot_bench, kind, prefix):
    image = TestImage.random(kind, size=4096, seed=4)
    text = image.hex_text() if not prefix.startswith("<") else ""
    with open(boot_bench.sb.path(HEX_PATHS[kind]), "w", encoding="utf-8", newline="") as f:
        f.write(prefix + text)
    dev = boot_bench.boot.device(kind)
    result, _, out = boot_bench.run(*DRIVER[kind])
    assert result == 0
    assert not re.search(r"OTA \w+ OK", out)
    assert dev.commands == [] and dev.blocks == []
    assert [f for f in boot_bench.lock.frames()
            if f.source == codec.BOOTLOADER or (f.target == codec.LOCK and f.msg_id == 7)] == []
    assert dev.running() == "app" and bytes(dev.flash) == bytes(factory_flash(dev.variant))
    assert boot_bench.ota_mode_after == 0


def test_misbehaving_bootloaders_keep_the_invariants():
    """A short set of seeds of `python3 -m bench soak-boot` (every road, waits at 10 %)."""
    from bench import soak_boot
    lines = []
    failed = soak_boot.run(seeds=int(os.environ.get("IOT_BOOT_SEEDS", "16")), first=0,
                           build=os.environ.get("IOT_BUILD_DIR"), say=lines.append)
    print("\n".join(lines))
    assert failed == [], "\n".join(lines)


class _LoseAnswersTo(Misbehaviour):
    """Every answer on time, except those to one request kind, which never come."""

    def __init__(self, kind):
        super().__init__(0)
        self.kind = kind

    def choose(self, device, kind):
        mode, late, garbage, wrong = super().choose(device, kind)
        return ("never" if kind == self.kind else "on_time"), late, garbage, wrong


def test_lost_answer_to_the_switch_is_no_failure_when_the_device_left_its_bootloader(boot_bench):
    # The motor controller starts its new application but its answer to the switch is lost;
    # the application ignores further switches. The device runs the image it verified: 1.
    image = TestImage.random("cw40", size=4096, seed=6)
    dev = install(boot_bench, "cw40", image)
    boot_bench.boot.misbehave(_LoseAnswersTo(0x40))
    result, _, out = boot_bench.run(*DRIVER["cw40"])
    assert result == 1, out[-2000:]
    assert out.count("response error") == 5
    assert_holds(boot_bench, dev, image)
    assert dev.app_starts == 1
