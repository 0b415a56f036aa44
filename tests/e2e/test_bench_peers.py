"""The bench's line peers on a real pty: what a peer keeps of the frames it received is
bounded (a fleet runs for hours), the newest are kept and still found by the waits."""

import os

from bench.pty import PtyLine
from bench.vehicle.codec import Frame
from bench.vehicle.peers import _LinePeer


class _Small(_LinePeer):
    keep = 50


def _frame(i):
    return Frame(0x01, 0x02, 0x7000 + i, bytes([i & 0xFF]))


def test_a_peer_keeps_only_its_newest_frames():
    line = PtyLine()
    peer = _Small(line).start()
    slave = os.open(line.slave_name, os.O_RDWR | os.O_NOCTTY)
    try:
        count = 3 * _Small.keep
        for i in range(count):
            os.write(slave, _frame(i).encode())
        last = peer.wait_item(lambda f: isinstance(f, Frame) and f.msg_id == 0x7000 + count - 1,
                              timeout=30)
        assert last is not None
        frames = peer.frames()
        assert len(frames) == _Small.keep
        assert [f.msg_id for f in frames] == [0x7000 + i for i in range(count - _Small.keep,
                                                                         count)]
    finally:
        peer.stop()
        os.close(slave)
        line.close()

