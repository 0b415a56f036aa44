"""The bench's model of the bike as the cloud sees it (bench.cloud_view), fed with
uplinks written out byte by byte: the track with its cell-located reports, the
timeline, batteries leaving with the report that no longer lists them, and a
server switch shown without its password."""

from bench.cloud_client import Uplink
from bench.cloud_view import CloudView

DEV = "pt/ebike/devices/861234567890123/"
# tidy records: from the cell (MCC 460, MNC 11, LAC 0x1234, CID 301, error code 0x0123
# queued) and with a fix at 52.370216, 4.895168 then 52.372800, 4.900500
TIDY_CELL = ("0101FFFFFFFF" "CC010000" "0B000000" "3412" "2D01" "17" "39300000" "2A00" "6E0F"
             "01" "2301" "0000" "0100")
TIDY_FIX1 = ("0100FFFFFFFF" "281B1F03C0B14A00" "0C00" "9F00" "17" "39300000" "2A00" "6E0F"
             "03" "0000" "0000" "0100")
TIDY_FIX2 = ("0100FFFFFFFF" "40251F0394C64A00" "0C00" "9F00" "17" "3A300000" "2A00" "6E0F"
             "03" "0000" "0000" "0100")
EVENT_TILT = "0100FFFFFFFF0100000000"


def battery(address, temperature="1900"):
    # capacity 9000, SoC 80, 36500 mV, 0 mA, the temperature, interval 2
    return "0100FFFFFFFF%02X" % address + "2823" "5000" "948E" "0000" + temperature + "0200"


def feed(view, t, words, hex_text, req=""):
    m = Uplink(DEV + words + "/" + req, hex_text.encode())
    assert m.error is None, m.error
    m.time = t
    view.feed(m)
    return m


def test_track_keeps_fixes_and_cell_reports_and_the_timeline_events_and_errors():
    view = CloudView(clock=lambda: 100.0)
    feed(view, 10.0, "tidy/data", TIDY_CELL)
    feed(view, 12.0, "tidy/data", TIDY_FIX1)
    feed(view, 14.0, "evt/data", EVENT_TILT)
    feed(view, 16.0, "tidy/data", TIDY_FIX2)
    kept, total = view.track_since(0)
    assert total == 3
    assert kept[0] == {"source": "cell", "mcc": 460, "mnc": 11, "lac": 0x1234, "cell": 301,
                       "time": 10.0}
    assert [(p["source"], p.get("latitude"), p.get("longitude")) for p in kept[1:]] == [
        ("gnss", 52.370216, 4.895168), ("gnss", 52.3728, 4.9005)]
    # a reader that has the first two asks for the rest
    assert view.track_since(2) == (kept[2:], 3)
    snap = view.snapshot(20.0)
    assert snap["position"]["source"] == "gnss" and snap["odometer"] == 12346
    assert snap["bike"]["motor_locked"] and snap["track_total"] == 3
    assert [(e["kind"], e["code"], e["text"], e["age"]) for e in snap["timeline"]] == [
        ("error", 0x0123, "error code 0x0123", 10.0),
        ("event", 1, "tilt or fall (beyond 45 degrees)", 6.0)]


def test_a_battery_the_scheduled_report_no_longer_lists_leaves_the_view():
    view = CloudView()
    for t, address in ((0.0, 0x05), (0.01, 0x15)):
        feed(view, t, "battery/data", battery(address))
    assert sorted(view.snapshot(0.5)["batteries"]) == ["0x05", "0x15"]
    assert sorted(view.snapshot(5.0)["batteries"]) == ["0x05", "0x15"]  # a complete report
    # the next report lists only 0x05: while it may go on, 0x15 stays
    feed(view, 6.0, "battery/data", battery(0x05, temperature="FF00"))
    assert sorted(view.snapshot(6.5)["batteries"]) == ["0x05", "0x15"]
    snap = view.snapshot(7.5)
    assert list(snap["batteries"]) == ["0x05"]
    assert snap["batteries"]["0x05"]["temperature"] is None  # 0x00FF: not known
    # reports one after another without a pause: the repeated address ends the report before
    feed(view, 9.0, "battery/data", battery(0x05))
    feed(view, 9.01, "battery/data", battery(0x15))
    feed(view, 9.5, "battery/data", battery(0x05))
    assert sorted(view.snapshot(9.6)["batteries"]) == ["0x05", "0x15"]
    feed(view, 10.0, "battery/data", battery(0x05))
    assert list(view.snapshot(10.1)["batteries"]) == ["0x05"]


def test_a_server_switch_is_shown_without_its_password():
    view = CloudView()
    # host bike.example, port 1883, user u, password secret: the text reversed
    req = Uplink(DEV + "cmd/request/r1", b"0103000F0A0B0C0D06EC031A00"
                 b"7465726365732C752C333838313A656C706D6178652E656B6962")
    req.time = 1.0
    view.feed(req)
    feed(view, 1.25, "cmd/response", "0103000F0A0B0C0D06EC0302000100", req="r1")
    (c,) = view.snapshot(2.0)["commands"]
    assert c["detail"] == "SWITCH_SERVERS (1004) bike.example:1883,u,***"
    assert c["result"] == 1 and c["round_trip"] == 0.25
    assert c["answers"][0]["cmd"] == 1004
