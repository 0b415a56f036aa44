"""Traffic across the two vehicle lines with the virtual bike."""

import os
import time

from bench.vehicle import codec
from bench.vehicle.codec import Frame


def _dump(raw):
    """A frame as the log's hex dump writes it to a file: 31 dashes, "%02x " per byte,
    a two-blank gap after every 8th byte, CR LF after every 16th and after the last."""
    dashes = "-" * 31 + "\r\n"
    body = ""
    for k, b in enumerate(raw):
        body += "%02x " % b
        if k % 8 == 7:
            body += "  "
        if k % 16 == 15:
            body += "\r\n"
    return dashes + body + "\r\n" + dashes


def test_display_queries_are_answered_on_the_bus(bike):
    cases = [
        (0xF418, b"\x01\x03\x00\x0f"),   # service version
        (0xF41B, b"QBex20"),             # model
        (0xF40A, bytes(8)),              # position: no fix in this build
    ]
    for msg_id, want in cases:
        t0 = time.monotonic()
        bike.lock.device_sends(codec.DISPLAY, msg_id)
        got = bike.lock.wait_frame(msg_id, timeout=10, since=t0, target=codec.DISPLAY,
                                   source=codec.SERVICE)
        assert got is not None, "no answer to %04X" % msg_id
        assert got.data == want


def test_app_frame_reaches_the_bus_and_the_answer_comes_back_wrapped(bike):
    t0 = time.monotonic()
    bike.mcu.app_sends(codec.DISPLAY, 0xF103, b"\x2f\x01\x00\x00")
    relayed = bike.lock.wait_frame(0xF105, timeout=10, since=t0)
    assert relayed == Frame(codec.MOTOR, codec.SERVICE, 0xF105, b"\x2f\x01\x00\x00")
    # A bus device's answer for the app is wrapped and passed to the BLE board.
    answer = Frame(codec.APP, codec.MOTOR, 0xF106, b"\x01\x02\x03\x04")
    bike.lock.send(answer)
    got = bike.mcu.wait_item(lambda i: isinstance(i, codec.Package) and i.frame == answer, 10)
    assert got is not None
    # The lock controller's version for the app takes the service as source.
    bike.lock.send(Frame(codec.APP, codec.LOCK, 0xF40D, bike.bike.lock_version))
    got = bike.mcu.wait_item(lambda i: isinstance(i, codec.Package) and i.frame.msg_id == 0xF40D, 10)
    assert got is not None
    assert got.frame == Frame(codec.APP, codec.SERVICE, 0xF40D, bike.bike.lock_version)
    # An app query for a bus device of the service family goes out with the service as source.
    t1 = time.monotonic()
    bike.mcu.app_sends(codec.LOCK, 0xF40D)
    assert bike.lock.wait_frame(0xF40D, timeout=10, since=t1, source=codec.SERVICE, target=codec.LOCK)


def test_ble_chip_polls_and_queries_forwarded_to_it(bike):
    # The service polls the backup-battery voltage and the main-battery status.
    assert bike.mcu.wait_frame(0xF402, timeout=15, target=codec.BLE, source=codec.SERVICE)
    assert bike.mcu.wait_frame(0xF404, timeout=15, target=codec.BLE, source=codec.SERVICE)
    assert bike.log_has("## battery_pack_voltage: 3950", timeout=15)
    # A display query for the BLE chip goes to the board; the chip's answer comes
    # back to the bus with the service as source.
    t0 = time.monotonic()
    bike.lock.device_sends(codec.DISPLAY, 0xF414)
    fwd = bike.mcu.wait_frame(0xF414, timeout=10, since=t0)
    assert fwd == Frame(codec.BLE, codec.DISPLAY, 0xF414)
    back = bike.lock.wait_frame(0xF414, timeout=10, since=t0, target=codec.DISPLAY)
    assert back is not None and back.source == codec.SERVICE and back.data == bike.mcu.mac


def test_random_bytes_then_a_valid_status(quiet_bike):
    rb = quiet_bike
    junk = os.urandom(1 << 20)
    rb.lock.write_raw(junk)
    status = Frame(codec.BROADCAST, codec.DISPLAY, 0xF107, b"\x02")
    rb.lock.send(status)
    # (the bench reads the log as text, so its CR LF line ends read as LF)
    dump = _dump(status.encode()).replace("\r\n", "\n")
    assert rb.log_has("--->>> GD32_recv <<<---[11]\n" + dump, timeout=60)
    assert rb.sb.running()
    # Valid traffic goes on afterwards.
    t0 = time.monotonic()
    rb.lock.device_sends(codec.DISPLAY, 0xF418)
    assert rb.lock.wait_frame(0xF418, timeout=10, since=t0, target=codec.DISPLAY)


def test_faults_never_stop_valid_traffic(quiet_bike):
    rb = quiet_bike
    lock = rb.lock

    def answered(msg_id=0xF418):
        t0 = time.monotonic()
        lock.device_sends(codec.DISPLAY, msg_id)
        return lock.wait_frame(msg_id, timeout=10, since=t0, target=codec.DISPLAY) is not None

    # A frame that declares more data than the receiver holds is refused.
    lock.write_raw(bytes([0x02, 0x06, 0x03, 0x18, 0xF4, 0x80, 0x00]) + bytes(60))
    assert rb.log_has("frame of 128 data bytes refused", timeout=10)
    assert answered()
    # Wrong CRCs are dropped with a log line, the next good frame is handled
    # (a noisy line logs once a second: the refusal above had this second's line).
    time.sleep(1.1)
    lock.bad_crc = True
    t0 = time.monotonic()
    lock.device_sends(codec.DISPLAY, 0xF418)
    assert rb.log_has("check_error", timeout=10)
    assert lock.wait_frame(0xF418, timeout=2, since=t0, target=codec.DISPLAY) is None
    lock.bad_crc = False
    assert answered()
    # A frame split by a short pause arrives; one cut by more than 2 s of silence does not.
    lock.split_pause = 0.5
    assert answered()
    lock.split_pause = 3.0
    t0 = time.monotonic()
    lock.device_sends(codec.DISPLAY, 0xF418)
    assert lock.wait_frame(0xF418, timeout=3, since=t0, target=codec.DISPLAY) is None
    lock.split_pause = 0
    assert answered()
    # Garbage right before a frame does not hide it.
    lock.write_raw(b"\x55\xaa\x02\x11\x22")
    assert answered(0xF41B)
    assert rb.sb.running()


def test_a_flood_of_text_settings_is_echoed_whole_and_the_last_values_stored(quiet_bike):
    # A bus device writes the two text settings back to back as fast as the line takes
    # them. Each write rewrites iot.ini, so the handler falls behind the line: the
    # receiver must hold the burst rather than drop frames (the last values were lost).
    rb = quiet_bike
    texts = {0x0158: [], 0xF42B: []}
    t0 = time.monotonic()
    for i in range(300):
        msg_id = 0x0158 if i % 2 == 0 else 0xF42B
        text = ("T%d-%s" % (i, "z" * (i % 7))).encode()
        texts[msg_id].append(text)
        rb.lock.device_sends(codec.DISPLAY, msg_id, text)

    def echoes():
        return [f for f in rb.lock.frames(t0)
                if f.msg_id in texts and f.source == codec.SERVICE and f.target == codec.DISPLAY]

    assert rb.sb.wait_for(lambda: len(echoes()) >= 300, timeout=120), \
        "%d of 300 echoed" % len(echoes())
    assert [f.data for f in echoes() if f.msg_id == 0x0158] == texts[0x0158]
    ini = rb.sb.ini()
    assert ini["OrderNumber"] == texts[0x0158][-1].decode()
    assert ini["BackupBatteryModel"] == texts[0xF42B][-1].decode()
    assert "receive ring full" not in rb.sb.log_text()
