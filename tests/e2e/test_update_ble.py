"""The BLE board update through the exported uart_mcu_update, as the host calls
it: the MCU is switched to its bootloader, the bench's DFU target receives the
package's images, and the MCU link has its line back afterwards."""

import re
import zipfile
import zlib

import pytest

from bench.vehicle import dfu_package as dp
from tests.e2e.fixtures_mcu_update import read_independently


def images_by_kind(report):
    return {kind: img for kind, img in report["images"].items()}


def assert_received(target, expected_order, report, packaged):
    """The target holds every image byte for byte, complete with matching CRC-32."""
    got = target.images
    assert [i.kind for i in got] == expected_order
    for img in got:
        assert img.data == packaged[img.kind].data
        assert img.crc32 == report["images"][img.kind]["bin"]["crc32"]
        assert len(img.data) == report["images"][img.kind]["bin"]["size"]


def test_softdevice_and_application_in_order_with_pause(update_bike):
    ub = update_bike
    sd = dp.Image("softdevice", dp.firmware(30000, 1), name="s132_softdevice")
    app = dp.Image("application", dp.firmware(20000, 2), name="ble_app")
    # The manifest names the application first: the softdevice still goes first.
    path = ub.package([app, sd])
    report = read_independently(path)
    assert sorted(report["images"]) == ["application", "softdevice"]
    assert report["entries"] == sorted(["manifest.json", sd.bin_file, sd.dat_file,
                                        app.bin_file, app.dat_file])

    assert ub.run_update() == 0
    out = ub.sb.output()
    assert "___ err_code:0 _____" in out
    assert out.index("Sending SoftDevice image.") < out.index("Sending Application image.")

    # The MCU application was asked for its version and switched to its bootloader.
    cmds = [(c.cmd, c.payload) for c in ub.mcu.carets()]
    assert (0x20, b"\x01") in cmds and (0x54, b"\x01") in cmds
    assert_received(ub.target, ["softdevice", "application"], report,
                    {"softdevice": sd, "application": app})
    first, second = ub.target.images
    assert second.started - first.completed >= 4.8, "no pause between the two images"
    # Nothing but DFU requests reached the bootloader (the MCU link kept off the line).
    assert ub.target.unknown == 0 and ub.target.dropped == 0

    assert ub.mcu_link_answers_poll(3777), "the MCU link does not answer its poll after the update"


def test_wrong_crc_answer_fails_and_leaves_the_line_working(update_bike):
    ub = update_bike
    app = dp.Image("application", dp.firmware(5000, 3), name="ble_app")
    read_independently(ub.package([app]))
    ub.target.wrong_crc = True

    assert ub.run_update() == 2
    # The first object checked is the init packet: its CRC, and the wrong one the target reported.
    crc = zlib.crc32(app.dat) & 0xFFFFFFFF
    expected = "Invalid CRC (0x%08X -> 0x%08X)!" % (crc, crc ^ 0xFFFFFFFF)
    out = ub.sb.output()
    assert expected in out
    assert "___ err_code:2 _____" in out
    assert ub.target.images == []

    # The board's bootloader gives up waiting and restarts its application;
    # the MCU link, which has its line back, hears it again.
    assert ub.sb.wait_for(lambda: not ub.boot.in_boot, 30)
    assert ub.mcu_link_answers_poll(3666), "the MCU link does not answer its poll after a failed update"


def test_board_already_in_its_bootloader_is_sent_back_first(update_bike):
    ub = update_bike
    app = dp.Image("application", dp.firmware(3000, 4), name="ble_app")
    report = read_independently(ub.package([app]))
    ub.boot.inactivity_timeout = 1e9  # it stays there until it is sent back
    ub.boot.start_in_boot()

    assert ub.run_update() == 0
    out = ub.sb.output()
    assert "switch_mcu_to_boot" in ub.sb.log_text()
    # The first attempt found no application, sent the bootloader back (0x0C),
    # the second switched and the image went through.
    ops = ub.target.opcodes()
    assert 0x0C in ops and ops.index(0x0C) < ops.index(0x01)
    assert len(ub.boot.switches) == 1 and ub.boot.returns
    assert_received(ub.target, ["application"], report, {"application": app})
    assert "___ err_code:0 _____" in out


@pytest.mark.parametrize("kinds", [["bootloader"], ["softdevice_bootloader", "application"]])
def test_other_package_kinds(update_bike, kinds):
    ub = update_bike
    images = []
    for n, kind in enumerate(kinds):
        if kind == "softdevice_bootloader":
            sd, bl = dp.firmware(9000, 10), dp.firmware(4000, 11)
            images.append(dp.Image(kind, sd + bl, sd_size=len(sd), bl_size=len(bl), name="sd_bl"))
        else:
            images.append(dp.Image(kind, dp.firmware(6000 + n, 12 + n), name=kind))
    report = read_independently(ub.package(images))
    if "softdevice_bootloader" in kinds:
        assert report["images"]["softdevice_bootloader"]["metadata"] == {"bl_size": 4000, "sd_size": 9000}

    assert ub.run_update() == 0
    assert_received(ub.target, kinds, report, {i.kind: i for i in images})


@pytest.mark.parametrize("case", ["dat_file before bin_file", "entry missing"])
def test_refused_package_sends_nothing(update_bike, case):
    ub = update_bike
    app = dp.Image("application", dp.firmware(2000, 5), name="ble_app")
    if case == "entry missing":
        ub.package([app], omit=(app.bin_file,))
        message = "Cannot open package BIN file!"
    else:
        ub.package([app], manifest='{"manifest": {"application": {"dat_file": "%s", "bin_file": "%s"}}}'
                   % (app.dat_file, app.bin_file))
        message = "Cannot find json DFU image object!"

    assert ub.run_update() == 1
    assert message in ub.sb.output()
    # The bootloader heard the service's ping and nothing of a transfer.
    assert set(ub.target.opcodes()) <= {0x09}
    assert re.search(r"___ err_code:1 _____", ub.sb.output())
    assert ub.sb.wait_for(lambda: not ub.boot.in_boot, 30)
    assert ub.mcu_link_answers_poll(3555)


def test_package_with_one_flipped_bit_is_refused_before_anything_is_sent(update_bike):
    ub = update_bike
    app = dp.Image("application", dp.firmware(4000, 6), name="ble_app")
    path = ub.package([app], compression=zipfile.ZIP_STORED)
    dp.flip_bit(path, app.bin_file, 2500, bit=3)
    # The package's directory still vouches for the original bytes: only the CRC differs.
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(app.bin_file)
        assert info.CRC == zlib.crc32(app.data) & 0xFFFFFFFF and info.file_size == len(app.data)
        assert z.testzip() == app.bin_file

    assert ub.run_update() == 1
    out = ub.sb.output()
    assert "Cannot read package BIN file!" in out
    assert "___ err_code:1 _____" in out
    assert set(ub.target.opcodes()) <= {0x09} and ub.target.images == []
    assert ub.sb.wait_for(lambda: not ub.boot.in_boot, 30)
    assert ub.mcu_link_answers_poll(3444)


def test_target_that_restarts_at_once_after_the_last_execute(update_bike):
    ub = update_bike
    app = dp.Image("application", dp.firmware(6000, 7), name="ble_app")
    report = read_independently(ub.package([app]))
    ub.target.restart_at_once = True

    assert ub.run_update() == 0
    out = ub.sb.output()
    assert "___ err_code:0 _____" in out
    assert_received(ub.target, ["application"], report, {"application": app})
    # a success has no error line
    assert "Read no data from UART!" not in out
    assert "the target restarted" in out
    assert ub.mcu_link_answers_poll(3333)
