"""The lock line's poll schedule as it appears on the pty."""

import statistics

from bench.vehicle import codec

BC = codec.BROADCAST
# (target, message id) in sending order.
SCHEDULE = [
    (0x01, 0x010D), (0x01, 0x1002), (0x01, 0x0117), (BC, 0xF40B), (BC, 0xF409),
    (0x01, 0x0711), (0x01, 0x0710), (0x01, 0x0120), (BC, 0xF40B), (BC, 0xF409),
    (0x01, 0x011A), (0x01, 0x0119), (0x01, 0xF106), (BC, 0xF40B), (BC, 0xF409),
    (0x05, 0xF504), (0x05, 0xF505), (0x05, 0xF506), (BC, 0xF40B), (BC, 0xF409),
    (0x05, 0xF507), (0x05, 0xF508), (0x05, 0xF523), (BC, 0xF40B), (BC, 0xF409),
    (0x05, 0x1002), (0x15, 0xF507), (0x15, 0xF504), (BC, 0xF40B), (BC, 0xF409),
    (0x15, 0xF505), (0x15, 0xF506), (0x15, 0xF508), (BC, 0xF40B), (BC, 0xF409),
    (0x15, 0xF523), (0x15, 0x1002), (0x25, 0xF507), (BC, 0xF40B), (BC, 0xF409),
    (0x25, 0xF504), (0x25, 0xF505), (0x25, 0xF506), (BC, 0xF40B), (BC, 0xF409),
    (0x25, 0xF508), (0x25, 0xF523), (0x25, 0x1002), (BC, 0xF40B), (BC, 0xF409),
]


def _one_pass(lock, timeout=60):
    """Times and frames of the first complete pass (from a 0x010D request on)."""
    def complete():
        polls = lock.poll_frames()
        starts = [k for k, (_, f) in enumerate(polls) if f.msg_id == 0x010D and f.target == 0x01]
        for s in starts:
            if len(polls) - s >= 51:
                return polls[s:s + 51]
        return None
    return lock.wait_item(lambda _: complete() is not None, timeout) and complete()


def test_poll_schedule_in_table_order_about_300ms_apart(bike):
    polls = _one_pass(bike.lock)
    assert polls, "no complete poll pass seen"
    frames = [f for _, f in polls[:50]]
    assert [(f.target, f.msg_id) for f in frames] == SCHEDULE
    # The next pass starts over with the first entry.
    assert (polls[50][1].target, polls[50][1].msg_id) == SCHEDULE[0]
    for f in frames:
        if f.msg_id == 0xF40B:
            assert len(f.data) == 1          # the CSQ byte
        elif f.msg_id == 0xF409:
            assert f.data == b"\x00\x00"      # no GNSS fix in this build
        else:
            assert f.is_query and f.source == codec.SERVICE
    gaps = [(b[0] - a[0]) * 1000 for a, b in zip(polls, polls[1:])]
    assert 280 <= statistics.median(gaps) <= 320, gaps
    inside = [g for g in gaps if 280 <= g <= 320]
    assert len(inside) >= 0.9 * len(gaps), gaps
    assert bike.sb.running()


def test_poll_answers_reach_the_handlers(bike):
    # The bike answers every poll; the dispatcher logs each answer's id.
    assert bike.lock.wait_frame(0xF507, timeout=30, target=0x05)
    assert bike.log_has("## battery_info.BatterySoC = 80", timeout=30)
    assert bike.log_has("## msg_id =10d", timeout=30)
