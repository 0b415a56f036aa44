"""The fleet operator's web console in a real browser (headless Chromium driven
by Selenium): the page of a running bench shows the bike online with its
start-up, sends a lock command to the motor controller and shows its answer,
follows a ride on the map, puts a fall on the timeline and drops a battery
taken off the bike. Everything on the page comes from what the cloud received."""

import io
import json
import os
import re
import signal
import threading
import time
import types
import urllib.error
import urllib.request

import pytest

from bench import gnss as gnss_mod
from bench.bike import BikeBench
from bench.cloud import CloudPeers
from bench.firmware import NEXT_LIBRARY, FirmwareServers, next_library
from bench.live import LiveView
from bench.modem_sim import ModemSim
from bench.sandbox import Sandbox
from bench.sensors import SensorBench
from bench.vehicle import codec
from bench.web_console import BadRequest, check_request
from tests.e2e.bench_up import BenchUp

# What the page shows, read in one go (the page redraws its panels at every push).
PAGE_STATE = """
const q = (s) => document.querySelector(s);
const all = (s) => [...document.querySelectorAll(s)];
const text = (s) => (q(s) ? q(s).textContent : null);
const m = q("#marker");
return {
  online: q("#online").dataset.online, imei: text("#imei"), session: text("#session"),
  link: text("#link"), last_age: q("#last-record").dataset.age,
  milestones: all("#milestones li").map((li) => li.dataset.done),
  cell: text("#cell"), position: text("#position"),
  marker: m ? {lat: +m.dataset.lat, lon: +m.dataset.lon, source: m.dataset.source} : null,
  fixes: +q("#map").dataset.fixes, tracks: all("#map polyline.track").length,
  length: +(q("#track-stats").dataset.length || 0), scale: text("#scale-label"),
  batteries: all("#batteries .battery").map((b) => b.dataset.address),
  timeline: all("#timeline li[data-kind]").map((li) => ({kind: li.dataset.kind,
    code: +li.dataset.code, text: li.textContent})),
  strip_marks: all("#timeline-strip path").length,
  commands: all("#commands tbody tr").map((tr) => ({req: tr.dataset.req, cls: tr.className,
    request: tr.querySelector(".request").textContent, state: tr.querySelector(".state").textContent,
    rtt: tr.querySelector(".rtt").textContent, result: tr.querySelector(".result").textContent})),
  locked: q("#lock-state").dataset.locked, odometer: text("#odometer"), csq: text("#csq"),
  backup: text("#backup"),
};
"""


def read_page(browser):
    return browser.execute_script(PAGE_STATE)


def wait_page(browser, pred, timeout, what, extra=lambda: ""):
    """The page's state once PRED holds on it (polled; fails after TIMEOUT seconds)."""
    deadline = time.monotonic() + timeout
    while True:
        st = read_page(browser)
        if pred(st):
            return st
        if time.monotonic() > deadline:
            pytest.fail("page: %s not seen within %d s\n%s\n%s" % (
                what, timeout, json.dumps(st, indent=1)[:4000], extra()))
        time.sleep(0.3)


# -- `python3 -m bench up --web` as a person runs it -----------------------------------------


def _post(url, body, ctype="application/json", host=None):
    req = urllib.request.Request(url + "api/command", data=body, method="POST",
                                 headers={"Content-Type": ctype})
    if host:
        req.add_header("Host", host)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


@pytest.mark.parametrize("what,args,refusal", [
    ("lock", ["on"], None),
    ("lock", ["yes"], "on or off"),
    ("interval", ["tidy", "65535"], None),
    ("interval", ["tidy", "65536"], "outside 0..65535"),
    ("interval", ["speed", "5"], "one of common, tidy, sleep, battery"),
    ("switch", ["broker.example", "1883", "u:1", "p:w"], None),
    ("switch", ["broker.example:1", "1883"], "host"),       # the service splits at the colon
    ("switch", ["broker.example", "1883", "a,b"], "user"),  # ... and at commas
    ("switch", ["broker.example", "1883", "u", "p*w"], "password"),  # '*' ends a text
    ("switch", ["broker.example", "0"], "port"),
    ("echo", ["A5"], None),
    ("echo", ["A"], "hex"),
    ("ota", ["1", "http://127.0.0.1:8080/CW40.hex", "1"], None),
    ("ota", ["6", "http://127.0.0.1:8080/lib.so", "1"], "only target 1"),
    ("ota", ["6", "http://a b/"], "URL"),
    ("ota", ["2", "http://127.0.0.1:8080/x"], "target"),
    ("extra", ["x"], "no arguments"),
    ("speaker", [], "unknown request"),
])
def test_requests_the_console_refuses(what, args, refusal):
    if refusal is None:
        assert check_request(what, args) == args
    else:
        with pytest.raises(BadRequest, match=refusal):
            check_request(what, args)


def test_bench_up_web_serves_the_console(build_dir, tmp_path, browser):
    root = str(tmp_path / "root")
    up = BenchUp(root, "--web", "--ini", "TidyDataInterval=2")
    try:
        line = up.wait_line(r"\[bench\] web console http://127\.0\.0\.1:\d+/$", 30)
        assert line, up.text()
        url = line.split()[-1]
        browser.get(url)
        st = wait_page(browser, lambda s: s["online"] == "1" and
                       all(d == "1" for d in s["milestones"]), 120, "online, start-up done",
                       up.text)
        assert "subscribed" in st["session"]
        # requests the console does not take: from another site, not JSON, not valid
        assert _post(url, b'{"what": "lock", "args": ["on"]}', host="bike.example:80")[0] == 403
        assert _post(url, b'{"what": "lock", "args": ["on"]}', ctype="text/plain")[0] == 415
        code, answer = _post(url, b'{"what": "echo", "args": ["12Z"]}')
        assert code == 400 and "hex" in answer["error"], answer
        # a refused request is shown as such on the page
        browser.find_element("id", "echo-hex").send_keys("ABC")
        browser.find_element("id", "btn-echo").click()
        st = wait_page(browser, lambda s: any(c["cls"] == "refused" for c in s["commands"]), 10,
                       "the refused echo", up.text)
        assert "hex" in [c for c in st["commands"] if c["cls"] == "refused"][0]["result"]
    finally:
        up.proc.send_signal(signal.SIGINT)
        code = up.proc.wait(30)
    assert code == 0, up.text()


# -- the bench composed in this process: ride, fall and batteries scripted -------------------


class Console:
    """The bench as `python3 -m bench up --web` composes it, in this process: the
    live view first (its printer takes the peers' lines), then the peers, the
    service, and the live view's cloud client and web console."""

    def __init__(self, root, build, batteries=2, **settings):
        self.sb = Sandbox(root=root, build=build, ini_overrides=settings)
        self.out = io.StringIO()
        args = types.SimpleNamespace(show=set(), web=True, web_port=0)
        self.live = LiveView(self.sb, args, out=self.out)
        p = self.live.printer
        self.modem = ModemSim(self.sb, printer=p)
        self.gnss = self.modem.gnss
        self.modem.start()
        self.bench = BikeBench(self.sb, p, batteries=batteries).start()
        self.cloud = CloudPeers(self.sb, printer=p)
        self.sensors = SensorBench(self.sb, printer=p).start()
        self.firmware = FirmwareServers(self.sb.path("/run/firmware"), [next_library(build)], p)
        self.firmware.install_ca(self.sb)
        self.sb.start()
        self.live.attached([self.modem, self.bench, self.cloud, self.sensors, self.firmware])
        assert self.live.web, self.out.getvalue()
        self._stop = threading.Event()
        self._loop = threading.Thread(target=self._run, daemon=True)
        self._loop.start()

    def _run(self):  # the `up` loop: the service's console and the live view's ticks
        seen = 0
        while not self._stop.wait(0.2):
            out = self.sb.output()
            if len(out) > seen:
                self.live.console(out[seen:])
                seen = len(out)
            self.live.tick()

    def tail(self):
        return "--- service ---\n%s\n--- live ---\n%s" % (self.sb.output()[-2500:],
                                                          self.out.getvalue()[-1500:])

    def close(self):
        self._stop.set()
        self._loop.join(5)
        for peer in (self.firmware, self.sensors, self.cloud, self.bench, self.modem):
            peer.stop()
        self.live.close()
        self.sb.close()


@pytest.fixture
def console(build_dir, tmp_path):
    c = Console(str(tmp_path / "root"), build_dir, TidyDataInterval=1, BatteryReportInterval=2)
    yield c
    c.close()


@pytest.fixture
def page(console, browser):
    browser.get(console.live.web.url)
    return browser


def _loads_with_the_bike_online(console, page):
    odo = str(console.bench.bike.odo)
    # the first records may come before the bus poll's first round
    st = wait_page(page, lambda s: s["online"] == "1" and all(d == "1" for d in s["milestones"])
                   and len(s["batteries"]) == 2 and s["odometer"] == odo, 120,
                   "online, start-up done, two batteries, the odometer", console.tail)
    assert st["link"] == "live"
    assert len(st["milestones"]) == 7
    assert console.modem.state.imei in st["imei"]
    assert "subscribed" in st["session"]
    # the bench's bike, as its records carry it
    assert st["csq"].startswith("%d (" % console.modem.state.csq)
    assert st["backup"] == "%d mV" % console.bench.mcu.voltage
    assert sorted(st["batteries"]) == ["0x05", "0x15"]
    # no fix yet: the reports carry the serving cell, shown as such and not as a point
    assert st["marker"] is None and st["fixes"] == 0
    assert st["cell"] and "Cell-located" in st["cell"], st
    assert "MCC %s" % console.modem.state.mcc in st["cell"]
    assert "MNC %s" % console.modem.state.mnc in st["cell"]
    assert "cell-located" in st["position"]


def _answered(st, request_text, result_text):
    return [c for c in st["commands"] if request_text in c["request"] and c["cls"] == "answered"
            and result_text in c["result"]]


def _lock_click_reaches_the_motor_controller_and_shows_the_answer(console, page):
    t0 = time.monotonic()
    page.find_element("id", "btn-lock").click()
    f = console.bench.lock.wait_frame(0x011A, timeout=30, since=t0, target=codec.MOTOR,
                                      data=b"\x01\x00")
    assert f is not None, console.tail()
    # the frame is recorded before the bench's motor controller has handled it
    deadline = time.monotonic() + 10
    while not console.bench.bike.motor_locked and time.monotonic() < deadline:
        time.sleep(0.05)
    assert console.bench.bike.motor_locked
    st = wait_page(page, lambda s: _answered(s, "MOTOR_LOCK (2) 01 00", "success flag 1"), 30,
                   "the lock command answered", console.tail)
    row = _answered(st, "MOTOR_LOCK (2) 01 00", "success flag 1")[0]
    m = re.fullmatch(r"(\d+\.\d\d) s", row["rtt"])
    assert m, row
    assert 0 <= float(m.group(1)) < time.monotonic() - t0, row  # an answer takes ~1 ms now
    # the next tidy record carries the locked motor
    wait_page(page, lambda s: s["locked"] == "1", 30, "the motor shown locked", console.tail)
    page.find_element("id", "btn-unlock").click()
    wait_page(page, lambda s: _answered(s, "MOTOR_LOCK (2) 00 00", "success flag 1") and
              s["locked"] == "0", 40, "unlocked again", console.tail)
    assert not console.bench.bike.motor_locked


def _queries_show_their_decoded_answers(console, page):
    page.find_element("id", "btn-extra").click()
    page.find_element("id", "btn-battery").click()
    iccid = console.modem.state.iccid
    # the identity reads over the bus take seconds each; the two run one after the other
    st = wait_page(page, lambda s: _answered(s, "extra data", "ICCID " + iccid) and
                   _answered(s, "battery details", "SN-BAT-2"), 90, "both answers",
                   console.tail)
    (battery,) = _answered(st, "battery details", "SN-BAT-2")
    assert battery["result"].startswith("0x05: ACME-BATT AB-36V-11A, SN SN-BAT-1, health 97 %"), \
        battery
    (extra,) = _answered(st, "extra data", "ICCID")
    assert "order ORDER-0001" in extra["result"] and "backup battery BK-01" in extra["result"]


def _sent_positions(gnss):
    """(lat e6, lon e6) of every GGA the receiver sent, converted from the NMEA text."""
    out = set()
    for _, line in list(gnss.sent):
        if line.startswith("$GPGGA,"):
            f = line.split(",")
            if f[2]:
                out.add((gnss_mod.text_to_e6(f[2], 2) * (1 if f[3] == "N" else -1),
                         gnss_mod.text_to_e6(f[4], 3) * (1 if f[5] == "E" else -1)))
    return out


def _ride_moves_the_marker_and_lengthens_the_track(console, page):
    console.gnss.ride(gnss_mod.ROUTES["city"], speed_kmh=45)  # round the first corner
    first = wait_page(page, lambda s: s["marker"] and s["marker"]["source"] == "gnss", 90,
                      "a GNSS marker", console.tail)
    st = wait_page(page, lambda s: s["fixes"] >= first["fixes"] + 4 and
                   s["length"] > first["length"] + 40 and
                   (s["marker"]["lat"], s["marker"]["lon"]) !=
                   (first["marker"]["lat"], first["marker"]["lon"]), 90,
                   "the marker moved along a longer track", console.tail)
    # the marker stands where the receiver said the bike was
    sent = _sent_positions(console.gnss)
    assert (round(st["marker"]["lat"] * 1e6), round(st["marker"]["lon"] * 1e6)) in sent, st
    assert st["cell"] is None and st["position"].startswith("GNSS ")
    assert st["tracks"] >= 1
    assert re.match(r"\d+ k?m", st["scale"]), st["scale"]


def _sampling(console):
    """Waits until the service switched the sensors on and its loop runs."""
    assert console.sb.wait_for(console.sensors.enabled, timeout=60), "sensors never switched on"
    assert console.sb.wait_output(r"--bmi160_accel_fid:0;bmi160_gyro_fid:1", timeout=30)
    time.sleep(13)  # the loop's start delay and its discarded samples


def _fall_appears_on_the_timeline_and_the_screenshot_after_the_ride(console, page, build_dir):
    _sampling(console)
    before = len(read_page(page)["timeline"])
    console.sensors.play("fall")
    try:
        st = wait_page(page, lambda s: any(e["kind"] == "event" and e["code"] == 1
                                           for e in s["timeline"]), 30, "the fall", console.tail)
    finally:
        console.sensors.play("parked")
    ev = [e for e in st["timeline"] if e["code"] == 1][0]
    assert "tilt or fall" in ev["text"], ev
    assert len(st["timeline"]) > before and st["strip_marks"] >= 1
    # the page after the ride (round its first corner, 460 m from the start): track,
    # batteries and the event
    st = wait_page(page, lambda s: s["length"] > 600, 120, "the ride past its first corner",
                   console.tail)
    assert len(st["batteries"]) == 2, st
    height = page.execute_script("return document.documentElement.scrollHeight")
    page.set_window_size(1400, max(900, height + 140))
    time.sleep(1.5)
    path = os.path.join(build_dir, "tests", "web-console-after-ride.png")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    assert page.save_screenshot(path)
    print("screenshot of the page after the ride: %s" % path)


def _removed_battery_disappears_from_the_panel(console, page):
    bike = console.bench.bike
    with bike.lock:
        bike.batteries = [b for b in bike.batteries if b.address != 0x15]
    t0 = time.monotonic()
    # the service ages the silent battery out; its next report lists one battery
    st = wait_page(page, lambda s: s["batteries"] == ["0x05"], 120,
                   "battery 0x15 gone, 0x05 kept", console.tail)
    print("battery 0x15 left the panel %.1f s after it was taken off" % (time.monotonic() - t0))
    assert st["online"] == "1"


def _ota_button_updates_the_module_from_the_file_the_bench_serves(console, page):
    url = console.firmware.nginx.url(NEXT_LIBRARY)
    wait_page(page, lambda s: page.find_element("id", "ota-url").get_attribute("value") == url,
              30, "the served library in the OTA field")
    assert page.find_element("id", "ota-target").get_attribute("value") == "6"
    page.execute_script("window.confirm = () => true;")  # the page asks before an update
    page.find_element("id", "btn-ota").click()
    st = wait_page(page, lambda s: _answered(s, "OTA target 6", "result 1 (done)"), 120,
                   "the update answered", console.tail)
    assert [line for line in console.firmware.nginx.requests() if NEXT_LIBRARY in line]
    # the module restarts into the new library and its session comes back
    assert console.sb.wait_output(r"IoT Version:\S*bench-next", 90), console.tail()
    restarted = time.monotonic()
    wait_page(page, lambda s: s["online"] == "1" and "subscribed" in s["session"] and
              s["last_age"] != "" and float(s["last_age"]) < time.monotonic() - restarted, 120,
              "a record of the new library", console.tail)
    assert st["link"] == "live"


# Each scenario brings up its own bike, so that the two run side by side.


def test_commands_from_the_page(console, page):
    """Loads with the bike online (no fix: its cell), a click on lock reaches the motor
    controller and the answer shows with its round trip, the queries show their decoded
    answers, and the OTA button updates the module from the file the bench serves."""
    _loads_with_the_bike_online(console, page)
    _lock_click_reaches_the_motor_controller_and_shows_the_answer(console, page)
    _queries_show_their_decoded_answers(console, page)
    _ota_button_updates_the_module_from_the_file_the_bench_serves(console, page)  # restarts


def test_ride_fall_and_a_battery_taken_off(console, page, build_dir):
    """A ride moves the marker along a longer track, a fall goes on the timeline (then the
    screenshot), and a battery taken off the bike leaves the battery panel."""
    wait_page(page, lambda s: s["online"] == "1" and sorted(s["batteries"]) == ["0x05", "0x15"],
              120, "online with two batteries", console.tail)
    _ride_moves_the_marker_and_lengthens_the_track(console, page)
    _fall_appears_on_the_timeline_and_the_screenshot_after_the_ride(console, page, build_dir)
    _removed_battery_disappears_from_the_panel(console, page)
