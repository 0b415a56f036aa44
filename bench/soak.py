"""The fault soak: the whole bike as `python3 -m bench up` runs it, with faults on a schedule.

    python3 -m bench soak --minutes 60 [--root DIR] [--keep]

Commands (cloud commands with request ids) and reports keep flowing all the
time. The schedule injects one fault at a time, in a fixed round: the broker
killed and restarted, the broker stopped and continued (SIGSTOP/SIGCONT), the
data call dropped, the registration lost, the modem simulator restarted
(socket closed, served again) and its subsystem reset, garbage and silence on
each serial line (HSL1, HSL2, HSL3, smd7), an HTTP stall during an OTA, a bus
device flooding text settings. After each fault ends the soak waits until the
service has recovered: a cloud command sent after the fault answered, a report
sent after it received, and the probe of what the fault hit (the bus answers a
light command, the phone app and the dealer tool get answers, the modem is
asked again). Each recovery is timed against a deadline for its kind; a fault
not recovered in time fails the run.

At the end it prints the summary table and exits non-zero when a recovery
failed, a command sent outside any fault stayed unanswered, the service
crashed, or one of the figures grew past its bound (BOUNDS).
"""

import argparse
import collections
import os
import signal
import sys
import threading
import time

from bench import live
from bench.sandbox import Sandbox

# Growth bounds between the start figures (taken once the bike is up) and the
# end of the run. RSS and descriptors only compare within one service process.
BOUNDS = {
    "rss_kib": 8 * 1024,        # resident memory may grow by 8 MiB
    "fds": 4,                   # open descriptors by 4
    "ini_bytes": 512,           # iot.ini by 512 bytes (text settings change its length)
    "log_bytes_per_min": 256 * 1024,   # /iot/log grows by at most 256 KiB a minute
}
# Settings of the soak beside the sample iot.ini: reports every 10 s so that
# "reports resumed" shows quickly.
SOAK_INI = {"TidyDataInterval": "10"}
COMMAND_EVERY_S = 4.0        # steady command traffic
COMMAND_ANSWER_S = 30.0      # a command outside any fault must be answered within this
SETTLE_S = 5.0               # quiet time between one recovery and the next fault
PROBE_EVERY_S = 3.0
GARBAGE_BYTES = 4096
FLOOD_FRAMES = 300
LINE_BYTE_S = 10.0 / 38400   # a byte's time on the bus line
DISPLAY = 0x03
TEXT_SETTINGS = ((0x0158, "OrderNumber", 20), (0xF42B, "BackupBatteryModel", 10))


class Fault:
    """One kind of fault: inject() starts it, restore() ends it after HOLD seconds;
    PROBES name what must work again (besides a command answered and a report)."""

    def __init__(self, name, inject, restore=None, hold=0.0, deadline=120.0, probes=()):
        self.name, self.inject, self.restore = name, inject, restore
        self.hold, self.deadline, self.probes = hold, deadline, tuple(probes)


class Stats:
    def __init__(self):
        self.injected = collections.Counter()
        self.recovered = collections.Counter()
        self.worst = {}
        self.failures = []     # (kind, text)
        self.notes = []


class Soak:
    def __init__(self, args, out=sys.stdout):
        self.args = args
        self.out = out
        self.stats = Stats()
        self.lock = threading.Lock()
        self.pending = {}      # req id -> sent time (steady traffic)
        self.sent = self.answered = 0
        self.lost = []         # req ids unanswered outside faults
        self.fault_windows = []  # (start, end) monotonic
        self._stop = threading.Event()
        self._seen = 0
        self.records = 0
        self.cmd_rtts = []
        self._fault_list = []
        self.sb = self.view = self.client = None
        self.attached = []
        self.flood_echoes = []   # (frames echoed, frames sent) per flood

    # -- printing -----------------------------------------------------------------------
    def say(self, text):
        self.out.write("%s [soak] %s\n" % (time.strftime("%H:%M:%S"), text))
        self.out.flush()

    # -- the bike -----------------------------------------------------------------------
    def up(self):
        from bench.__main__ import load_peers
        ap = argparse.ArgumentParser()
        live.add_up_args(ap)
        mods = load_peers()
        for mod in mods:
            if hasattr(mod, "add_up_args"):
                mod.add_up_args(ap)
        # the dealer line open (iot-host --factory) and a GNSS ride, as a person would run it
        peer_args = ap.parse_args(["--factory", "--ride", "city"])
        self.sb = Sandbox(root=self.args.root, ini_overrides=SOAK_INI)
        self.view = live.LiveView(self.sb, peer_args, out=open(os.devnull, "w"))
        for mod in mods:
            if hasattr(mod, "attach"):
                self.attached.append(mod.attach(self.sb, peer_args, self.view.printer))
        host_args = [x for a in self.attached for x in getattr(a, "host_args", ())]
        self.sim = self.sb.modem_sim
        self.bike = self.sb.bike_bench
        self.cloud = next(a for a in self.attached if hasattr(a, "broker"))
        self.firmware = next((a for a in self.attached if hasattr(a, "faults")), None)
        from bench.app import PhoneApp
        self.app = PhoneApp(self.bike.mcu)
        self.sb.start(extra_args=host_args)
        self.client = self.cloud.new_client()
        self.say("device root %s, iot-host pid %d" % (self.sb.root, self.sb.proc.pid))
        threading.Thread(target=self._pump_console, daemon=True).start()

    def _pump_console(self):
        seen = 0
        while not self._stop.is_set():
            out = self.sb.output()
            if len(out) > seen:
                self.view.console(out[seen:])
                seen = len(out)
            self.view.tick()
            time.sleep(0.5)

    def down(self):
        self._stop.set()
        cloud = getattr(self, "cloud", None)
        if cloud and cloud.broker.running():  # a run ended during a stop fault
            os.kill(cloud.broker.proc.pid, signal.SIGCONT)
        if self.client:
            self.client.stop()
        for a in reversed(self.attached):
            try:
                a.stop()
            except Exception as e:
                self.say("stopping a peer failed: %s" % e)
        if self.view:
            self.view.close(keep=True)
        if self.sb:
            self.sb.close(keep=self.args.keep)

    # -- the service process --------------------------------------------------------------
    def service_pid(self):
        """The forked service process under iot-host (None between starts)."""
        host = self.sb.proc.pid if self.sb.proc else None
        if not host:
            return None
        try:
            with open("/proc/%d/task/%d/children" % (host, host)) as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def figures(self):
        pid = self.service_pid()
        rss = fds = None
        if pid:
            try:
                with open("/proc/%d/status" % pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            rss = int(line.split()[1])
                fds = len(os.listdir("/proc/%d/fd" % pid))
            except OSError:
                pass
        log = 0
        for dirpath, _, files in os.walk(self.sb.path("/iot/log")):
            for n in files:
                try:
                    log += os.path.getsize(os.path.join(dirpath, n))
                except OSError:
                    pass
        try:
            ini = os.path.getsize(self.sb.path("/iot/conf/iot.ini"))
        except OSError:
            ini = None
        return {"pid": pid, "rss_kib": rss, "fds": fds, "log_bytes": log, "ini_bytes": ini,
                "time": time.monotonic()}

    def crash_count(self):
        """Starts of the service not explained by a reboot it asked for."""
        reboots = sum(1 for e in self.sb.events() if e.get("action") in ("reboot", "sysrq_reboot"))
        starts = self.sb.output().count("SDK Version")
        return max(0, starts - 1 - reboots), starts, reboots

    # -- traffic ------------------------------------------------------------------------
    def _scan(self):
        """Counts new uplinks and settles answered commands."""
        msgs = self.client.messages
        with self.lock:
            while self._seen < len(msgs):
                m = msgs[self._seen]
                self._seen += 1
                if m.kind in ("tidy", "common", "battery", "event"):
                    self.records += 1
                elif m.kind == "cmd_response" and m.req_id in self.pending:
                    self.answered += 1
                    self.cmd_rtts.append(m.time - self.pending.pop(m.req_id))
            now = time.monotonic()
            for rid, t in list(self.pending.items()):
                if now - t > COMMAND_ANSWER_S:
                    del self.pending[rid]
                    if not self._in_fault(t - 1.0, t + COMMAND_ANSWER_S):
                        self.lost.append(rid)

    def _in_fault(self, t0, t1):
        return any(s <= t1 and (e is None or e >= t0) for s, e in self.fault_windows)

    def _traffic(self):
        n = 0
        while not self._stop.wait(COMMAND_EVERY_S):
            n += 1
            rid = "soak%s-%d" % (self.client._prefix, n)
            with self.lock:
                self.sent += 1
                self.pending[rid] = time.monotonic()
            try:
                self.client.send_command(1001, n.to_bytes(4, "little"), req_id=rid)
            except Exception:  # the broker is down: the request is not sent
                with self.lock:
                    self.sent -= 1
                    self.pending.pop(rid, None)

    # -- probes: each returns True once what it checks works again ------------------------
    def probe_light(self):
        """A light command goes over the bus (HSL1) and the display's answer comes back."""
        on = 1 if not self.bike.bike.light_on else 0
        m = self.client.command(3, bytes([on, 0]), timeout=PROBE_EVERY_S + 5)
        return bool(m) and self.bike.bike.light_on == bool(on)

    def probe_app(self):
        return self.app.ask("imei", timeout=PROBE_EVERY_S) is not None

    def probe_dealer(self):
        return self.bike.dealer.ask("imei", timeout=PROBE_EVERY_S) is not None

    def wait_recovery(self, fault, t_end):
        """Waits until everything FAULT needs works again; (ok, seconds, what is missing).
        The time is that of the last thing seen working (a response's or a record's
        arrival), from the end of the fault."""
        since = self.client.mark()
        at_n = len(self.sim.at_log)
        probe_ids = set()
        done = {}
        need = {"command", "report"} | set(fault.probes)
        qmi_n = self.sim.qmi_answered
        probes = {"light": self.probe_light, "app": self.probe_app, "dealer": self.probe_dealer,
                  # the service asks the AT port again and goes on (its next question)
                  "at": lambda: len(self.sim.at_log) > at_n + 1,
                  # it uses the modem's services again
                  "qmi": lambda: self.sim.qmi_answered > qmi_n,
                  # it dialled again and the call is up
                  "dial": lambda: bool(self.sim.dials_since(t_end)) and
                  self.sim.calls_connected() > 0}
        deadline = t_end + fault.deadline
        next_cmd = next_probe = 0.0
        while need - done.keys() and time.monotonic() < deadline:
            for m in self.client.uplinks(since=since):
                if "report" not in done and m.kind in ("tidy", "common"):
                    done["report"] = m.time
                if "command" not in done and m.kind == "cmd_response" and m.req_id in probe_ids:
                    done["command"] = m.time
            now = time.monotonic()
            if "command" not in done and now >= next_cmd:
                next_cmd = now + PROBE_EVERY_S
                try:
                    probe_ids.add(self.client.send_command(1001, b"PROB"))
                except Exception:  # broker unreachable: the next try
                    pass
            if now >= next_probe:
                next_probe = now + PROBE_EVERY_S
                for name in sorted(need - done.keys() - {"command", "report"}):
                    if probes[name]():
                        done[name] = time.monotonic()
            time.sleep(0.2)
        missing = need - done.keys()
        took = (max(done.values()) if done else time.monotonic()) - t_end
        return not missing, max(0.0, took), missing

    # -- faults -------------------------------------------------------------------------
    def faults(self):
        b, sim, broker = self.bike, self.sim, self.cloud.broker

        def broker_stop():
            os.kill(broker.proc.pid, signal.SIGSTOP)

        def broker_cont():
            os.kill(broker.proc.pid, signal.SIGCONT)

        def silence(peer):
            return (lambda: setattr(peer, "silent", True), lambda: setattr(peer, "silent", False))

        def garbage(peer):
            return lambda: peer.inject_garbage(GARBAGE_BYTES)

        def at_garbage():
            sim.at_line.write(os.urandom(GARBAGE_BYTES))

        ping = int(self.sb.ini_values.get("MqttPing", "60") or 60)
        ota = self.firmware and os.path.exists(os.path.join(self.firmware.docroot,
                                                            "libIotSvrNext.so"))
        # quick faults first, so that a short run sees most kinds; the long broker stop
        # (beyond the keep-alive) closes the round
        faults = [
            Fault("broker kill/restart", broker.kill, broker.start, hold=5, deadline=180),
            Fault("serial garbage HSL1", garbage(b.lock), deadline=60, probes=("light",)),
            Fault("data call drop", sim.drop_call, deadline=180, probes=("dial",)),
            Fault("serial garbage HSL2", garbage(b.mcu), deadline=60, probes=("app",)),
            Fault("text settings flood", self.flood_text_settings, deadline=90,
                  probes=("light",)),
            Fault("serial garbage smd7", at_garbage, deadline=120, probes=("at",)),
            Fault("registration loss", sim.lose_registration, sim.restore_registration,
                  hold=10, deadline=240, probes=("dial",)),
            Fault("serial garbage HSL3", garbage(b.dealer), deadline=60, probes=("dealer",)),
            Fault("modem simulator restart", lambda: sim.restart_simulator(down_s=5), hold=5,
                  deadline=240, probes=("qmi", "dial")),
            Fault("serial silence HSL1", *silence(b.lock), hold=10, deadline=90,
                  probes=("light",)),
            Fault("broker stop/continue", broker_stop, broker_cont, hold=15, deadline=180),
            Fault("serial silence HSL2", *silence(b.mcu), hold=10, deadline=90, probes=("app",)),
            Fault("HTTP stall during OTA", self.ota_stall, deadline=300) if ota else None,
            Fault("serial silence smd7", lambda: sim.set_at_silent(True),
                  lambda: sim.set_at_silent(False), hold=10, deadline=120, probes=("at",)),
            Fault("modem subsystem restart", lambda: sim.restart_modem(down_s=3), hold=3,
                  deadline=240, probes=("qmi", "dial")),
            Fault("serial silence HSL3", *silence(b.dealer), hold=10, deadline=60,
                  probes=("dealer",)),
            Fault("broker stop > keep-alive", broker_stop, broker_cont, hold=ping * 1.5 + 10,
                  deadline=240),
        ]
        if not ota:
            self.stats.notes.append("no OTA stall: libIotSvrNext.so is not built")
        faults = [f for f in faults if f]
        only = [w.strip().lower() for w in (getattr(self.args, "only", None) or "").split(",")
                if w.strip()]
        if only:
            faults = [f for f in faults if any(w in f.name.lower() for w in only)]
            if not faults:
                raise SystemExit("no fault kind matches --only %s" % self.args.only)
        self._fault_list = faults
        return faults

    def flood_text_settings(self):
        """The display writes the two text settings FLOOD_FRAMES times, back to back at the
        line's speed (38400 baud); each is echoed, and the last value of each is stored."""
        sent = {k: [] for _, k, _ in TEXT_SETTINGS}
        self._flood_since = time.monotonic()
        for i in range(FLOOD_FRAMES):
            msg_id, key, cap = TEXT_SETTINGS[i % 2]
            text = ("F%d-%s" % (i, "x" * (i % cap)))[:cap - 1].encode()
            f = self.bike.lock.device_sends(DISPLAY, msg_id, text)
            sent[key].append(text.decode())
            time.sleep(len(f.encode()) * LINE_BYTE_S)
        self._flood = sent

    def check_flood(self):
        sent = getattr(self, "_flood", None)
        if not sent:
            return None
        self._flood = None
        want = {k: v[-1] for k, v in sent.items()}
        ok = self.sb.wait_for(lambda: all(self.sb.ini().get(k) == v for k, v in want.items()),
                              timeout=30)
        ids = {m for m, _, _ in TEXT_SETTINGS}
        echoed = sum(1 for f in self.bike.lock.frames(self._flood_since)
                     if f.msg_id in ids and f.source == 0x06)
        self.flood_echoes.append((echoed, FLOOD_FRAMES))
        if ok:
            return None
        got = self.sb.ini()
        return "after the flood iot.ini holds %s, the last values sent were %s (%d of %d " \
               "echoed)" % ({k: got.get(k) for k in want}, want, echoed, FLOOD_FRAMES)

    def ota_stall(self):
        """An OTA of the service library from a server that stops after half the file."""
        url = self.firmware.faults.url("stall", "libIotSvrNext.so")
        since = self.client.mark()
        rid = self.client.send_ota(6, url)
        self._ota = (rid, since)

    def check_ota(self):
        ota = getattr(self, "_ota", None)
        if not ota:
            return None
        self._ota = None
        rid, since = ota
        m = self.client.wait_for("ota_response", lambda m: m.req_id == rid, 120, since)
        if m is None:
            return "no OTA response for the stalled download within 120 s"
        return None

    # -- the run ------------------------------------------------------------------------
    def wait_up(self, timeout=180):
        t0 = time.monotonic()
        ok, took, need = self.wait_recovery(Fault("start-up", None, deadline=timeout), t0)
        if not ok:
            raise RuntimeError("the bike did not come up within %d s (missing: %s)" %
                               (timeout, ", ".join(sorted(need))))
        self.say("bike up in %.1f s" % took)

    def run(self):
        minutes = self.args.minutes
        t_start = time.monotonic()
        try:
            self.up()
            self.wait_up()
            self.start_figures = self.figures()
            threading.Thread(target=self._traffic, daemon=True).start()
            end = t_start + minutes * 60
            faults = self.faults()
            i = 0
            while not self._stop.is_set():  # at least one fault, however short the run
                self.one_fault(faults[i % len(faults)])
                i += 1
                self._scan()
                if time.monotonic() >= end or self._stop.wait(SETTLE_S):
                    break
            time.sleep(COMMAND_ANSWER_S if self.pending else 0)
            self._scan()
            self.end_figures = self.figures()
            self.end_figures["minutes"] = (time.monotonic() - t_start) / 60
        finally:
            self.down()
        return self.summary()

    def one_fault(self, fault):
        s = self.stats
        self.say("fault: %s" % fault.name)
        window = [time.monotonic(), None]
        self.fault_windows.append(window)
        s.injected[fault.name] += 1
        try:
            fault.inject()
            if fault.hold:
                time.sleep(fault.hold)
            if fault.restore:
                fault.restore()
        except Exception as e:
            s.failures.append((fault.name, "injecting failed: %r" % e))
            window[1] = time.monotonic()
            return
        t_end = time.monotonic()
        ok, took, need = self.wait_recovery(fault, t_end)
        extra = self.check_flood() or self.check_ota()
        window[1] = time.monotonic()
        if ok and not extra:
            s.recovered[fault.name] += 1
            s.worst[fault.name] = max(s.worst.get(fault.name, 0.0), took)
            self.say("recovered from %s in %.1f s" % (fault.name, took))
        else:
            why = extra or "not recovered within %d s (missing: %s)" % (
                fault.deadline, ", ".join(sorted(need)))
            s.failures.append((fault.name, why))
            self.say("FAILED: %s: %s" % (fault.name, why))
        crashes, _, _ = self.crash_count()
        if crashes:
            s.failures.append((fault.name, "the service crashed (%d unexplained starts)" % crashes))

    # -- the summary --------------------------------------------------------------------
    def summary(self):
        s, a, b = self.stats, self.start_figures, self.end_figures
        lines = ["", "Fault soak: %.1f minutes, device root %s" % (b["minutes"], self.sb.root),
                 "", "%-26s %8s %10s %12s %10s" % ("fault", "injected", "recovered",
                                                   "worst (s)", "deadline")]
        names = [f.name for f in self._fault_list] or list(s.injected)
        deadlines = {f.name: f.deadline for f in self._fault_list}
        for n in names:
            w = s.worst.get(n)
            lines.append("%-26s %8d %10d %12s %10d" % (n, s.injected[n], s.recovered[n],
                                                      "%.1f" % w if w is not None else "-",
                                                      deadlines.get(n, 0)))
        lines.append("%-26s %8d %10d" % ("all", sum(s.injected.values()),
                                         sum(s.recovered.values())))
        rtt = sorted(self.cmd_rtts)
        lines += ["", "commands sent %d, answered %d, unanswered outside faults %d%s" % (
            self.sent, self.answered, len(self.lost),
            (", round trip median %.3f s, max %.3f s" % (rtt[len(rtt) // 2], rtt[-1])) if rtt
            else ""),
            "records received %d" % self.records]
        if self.flood_echoes:
            counts = collections.Counter(self.flood_echoes)
            lines.append("text settings floods: %s" % ", ".join(
                "%d x %d of %d frames echoed" % (n, e, f) for (e, f), n in sorted(counts.items())))
        crashes, starts, reboots = self.crash_count()
        lines.append("service starts %d (reboots it asked for %d, crashes %d)" %
                     (starts, reboots, crashes))
        lines += ["", "%-22s %12s %12s %12s" % ("figure", "start", "end", "bound")]
        growth = []
        same = a["pid"] == b["pid"]

        def row(name, key, bound, check=True):
            va, vb = a.get(key), b.get(key)
            lines.append("%-22s %12s %12s %12s" % (name, va, vb, bound))
            if check and va is not None and vb is not None and vb - va > BOUNDS.get(key, 1e18):
                growth.append("%s grew from %s to %s" % (name, va, vb))

        row("service RSS (KiB)", "rss_kib", "+%d" % BOUNDS["rss_kib"], same)
        row("open descriptors", "fds", "+%d" % BOUNDS["fds"], same)
        row("iot.ini (bytes)", "ini_bytes", "+%d" % BOUNDS["ini_bytes"])
        log_bound = int(BOUNDS["log_bytes_per_min"] * max(1.0, b["minutes"]))
        lines.append("%-22s %12s %12s %12s" % ("/iot/log (bytes)", a["log_bytes"], b["log_bytes"],
                                                "+%d" % log_bound))
        if b["log_bytes"] - a["log_bytes"] > log_bound:
            growth.append("/iot/log grew by %d bytes" % (b["log_bytes"] - a["log_bytes"]))
        if not same:
            lines.append("(the service process changed: pid %s -> %s; RSS and descriptors "
                         "not compared)" % (a["pid"], b["pid"]))
        problems = ["%s: %s" % f for f in s.failures] + growth
        if self.lost:
            problems.append("%d commands unanswered outside faults (%s)" % (
                len(self.lost), ", ".join(self.lost[:5])))
        lines += [""] + ["note: " + n for n in s.notes]
        lines += (["PROBLEMS:"] + ["  " + p for p in problems]) if problems else ["result: ok"]
        self.out.write("\n".join(lines) + "\n")
        self.out.flush()
        return 1 if problems else 0


def cmd_soak(args):
    from bench import ptyns
    note = ptyns.enter()  # ptys of its own, before any thread starts
    soak = Soak(args)
    if note:
        soak.say(note)
    def on_signal(*_):
        soak._stop.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        return soak.run()
    except RuntimeError as e:
        soak.say("FAILED: %s" % e)
        return 1


def add_cli(sub):
    p = sub.add_parser("soak", help="run the whole bike with faults on a schedule and check "
                                    "that the service recovers from each")
    p.add_argument("--minutes", type=float, default=3.0, help="length of the run (default 3)")
    p.add_argument("--root", help="device root (default: a new temporary directory)")
    p.add_argument("--keep", action="store_true", help="keep the device root afterwards")
    p.add_argument("--only", metavar="WORDS",
                   help="only the fault kinds whose names contain one of these comma-separated "
                        "words (e.g. broker,HSL1)")
    p.set_defaults(func=cmd_soak)


if __name__ == "__main__":
    sys.exit("use: python3 -m bench soak --minutes N")
