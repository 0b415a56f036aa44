"""The bike through a broker that misbehaves on purpose, one seed after another.

    python3 -m bench proxy-run --seeds 1-200 [--fault-seconds 8] [--root DIR] [--keep]

The whole bike runs as `python3 -m bench up` runs it, but the service reaches
the broker only through the seeded fault proxy (bench/mqtt_proxy.py); the
cloud client talks to the broker directly. For each seed the proxy's
connections are cut and it misbehaves by that seed for --fault-seconds while
commands flow (an echo 1001, the intervals 1002 and 1003 with values drawn
from the seed); then it only relays. As a cloud does, a request without an
answer is sent again, with the same identifier and bytes, every 3 s. After
each seed:

- every request identifier was executed at most once (the service's " id: ID "
  console line, printed once per run of a command) and answered;
- the settings changed only as requests asked: every key as at the start but
  the two intervals, each of those at its start value or one a request asked for;
- the session was back (a fresh echo answered) within RECOVER_S after the
  faults stopped;
- the service's RSS and descriptors stayed within BOUNDS of the first seed's.

A failing seed prints itself with the command that repeats it, and the run
exits non-zero.
"""

import argparse
import os
import random
import re
import sys
import time

from bench import soak as soak_mod
from bench.mqtt_proxy import MqttFaultProxy

# The seeds cut the same session one after another, with no 30 s healthy
# stretch between them, so the service's reconnect back-off reaches its cap:
# the wait after the last cut is up to 60 s, then the 2 s rebuild pause, up
# to a 1 s pass and the connect (3 s time-out). Back within 75 s leaves a
# loaded machine some room; a bike that does not come back at all still fails.
RECOVER_S = 75.0       # the session is back within this after the faults stop
ANSWER_S = 75.0        # every request answered within this after the faults stop
RESEND_S = 3.0         # a request without an answer is sent again this often
SEND_EVERY_S = 0.4
BURST = 70             # requests of a burst: more than the memory of ordinary ones
BOUNDS = {"rss_kib": 8 * 1024, "fds": 4}
INTERVAL_KEYS = {1002: "ReportingInterval", 1003: "TidyDataInterval"}


def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-", 1)
            seeds.extend(range(int(a), int(b) + 1))
        elif part:
            seeds.append(int(part))
    return seeds


class ProxyRun(soak_mod.Soak):
    def up(self):
        """The bike as the soak brings it up, with the proxy between service and broker."""
        import argparse as ap_mod
        from bench import live
        from bench.__main__ import load_peers
        from bench.sandbox import Sandbox
        ap = ap_mod.ArgumentParser()
        live.add_up_args(ap)
        mods = load_peers()
        for mod in mods:
            if hasattr(mod, "add_up_args"):
                mod.add_up_args(ap)
        peer_args = ap.parse_args([])
        self.sb = Sandbox(root=self.args.root, ini_overrides={"TidyDataInterval": "5"})
        self.view = live.LiveView(self.sb, peer_args, out=open(os.devnull, "w"))
        for mod in mods:
            if hasattr(mod, "attach"):
                self.attached.append(mod.attach(self.sb, peer_args, self.view.printer))
        host_args = [x for a in self.attached for x in getattr(a, "host_args", ())]
        self.cloud = next(a for a in self.attached if hasattr(a, "broker"))
        self.sim = self.sb.modem_sim
        self.bike = self.sb.bike_bench
        self.proxy = MqttFaultProxy(self.cloud.broker.port, seed=0)
        self.sb.set_ini(MqttPort=self.proxy.port)
        self.sb.start(extra_args=host_args)
        self.client = self.cloud.new_client()
        self.say("device root %s, iot-host pid %d, broker %d behind the proxy %d" %
                 (self.sb.root, self.sb.proc.pid, self.cloud.broker.port, self.proxy.port))

    def down(self):
        if getattr(self, "proxy", None):
            self.proxy.close()
        super().down()

    def was_answered(self, rid, since=0):
        return any(m.kind == "cmd_response" and m.req_id == rid
                   for m in self.client.uplinks(since=since))

    def session_back(self, t_end):
        """Seconds from T_END until a fresh echo was answered, or None."""
        since = self.client.mark()
        ids = []
        next_send = 0.0
        while time.monotonic() < t_end + RECOVER_S:
            if time.monotonic() >= next_send:
                next_send = time.monotonic() + RESEND_S
                try:
                    ids.append(self.client.send_command(1001, b"BACK"))
                except Exception:
                    pass
            for m in self.client.uplinks(since=since):
                if m.kind == "cmd_response" and m.req_id in ids:
                    return m.time - t_end
            time.sleep(0.1)
        return None

    def one_seed(self, seed, fault_s):
        rnd = random.Random("requests/%d" % seed)
        start_ini = self.sb.ini()
        since = self.client.mark()
        out_before = len(self.sb.output())
        requests = {}    # id -> (cmd, body, last sent)
        asked = {k: {start_ini.get(k)} for k in INTERVAL_KEYS.values()}
        self.proxy.reseed(seed)
        self.proxy.faults = True
        self.proxy.drop_all()
        stats_before = dict(self.proxy.stats)
        t0 = time.monotonic()
        n = 0
        # Chosen by the seed: a retained request, offered again at every
        # resubscription the proxy's cuts cause (it must still run once), and a
        # burst of more requests than the service's memory of ordinary ones.
        retained_rid = None
        if rnd.random() < 0.5:
            retained_rid = "s%d-retained" % seed
            v = rnd.randrange(20, 120)
            asked[INTERVAL_KEYS[1003]].add(str(v))
            try:
                self.client.send_command(1003, v.to_bytes(2, "little"), req_id=retained_rid,
                                         retain=True)
            except Exception:
                pass
            requests[retained_rid] = (1003, v.to_bytes(2, "little"), time.monotonic())
        burst_at = t0 + rnd.uniform(0, fault_s / 2) if rnd.random() < 0.5 else None

        def resend():
            now = time.monotonic()
            for rid, (cmd, body, last) in list(requests.items()):
                if now - last >= RESEND_S and not self.was_answered(rid, since):
                    try:
                        self.client.send_command(cmd, body, req_id=rid)
                    except Exception:
                        pass
                    requests[rid] = (cmd, body, now)

        while time.monotonic() < t0 + fault_s:
            n += 1
            cmd = rnd.choice((1001, 1002, 1003))
            if cmd == 1001:
                body = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 9)))
            else:
                v = rnd.randrange(20, 3600) if cmd == 1002 else rnd.randrange(20, 120)
                body = v.to_bytes(2, "little")
                asked[INTERVAL_KEYS[cmd]].add(str(v))
            rid = "s%d-%d" % (seed, n)
            try:
                self.client.send_command(cmd, body, req_id=rid)
            except Exception:
                pass
            requests[rid] = (cmd, body, time.monotonic())
            if burst_at is not None and time.monotonic() >= burst_at:
                burst_at = None
                for k in range(BURST):
                    brid = "s%d-b%d" % (seed, k)
                    try:
                        self.client.send_command(1001, b"B%d" % k, req_id=brid)
                    except Exception:
                        pass
                    requests[brid] = (1001, b"B%d" % k, time.monotonic())
            resend()
            time.sleep(SEND_EVERY_S)
        self.proxy.faults = False
        t_end = time.monotonic()
        problems = []
        back = self.session_back(t_end)
        if back is None:
            problems.append("session not back within %d s after the faults stopped" % RECOVER_S)
        deadline = t_end + ANSWER_S
        while time.monotonic() < deadline:
            resend()
            if all(self.was_answered(rid, since) for rid in requests):
                break
            time.sleep(0.2)
        if retained_rid:
            # Offered once more by a fresh subscription: still not run again.
            self.proxy.drop_all()
            self.session_back(time.monotonic())
            try:
                self.client.clear_retained("cmd", retained_rid)
            except Exception:
                pass
        unanswered = sorted(rid for rid in requests if not self.was_answered(rid, since))
        if unanswered:
            problems.append("%d requests never answered: %s" %
                            (len(unanswered), " ".join(unanswered[:8])))
        # The service's run of a command prints " id: ID " once.
        runs = {}
        for rid in re.findall(r" id: (\S+) \r?\n", self.sb.output()[out_before:]):
            runs[rid] = runs.get(rid, 0) + 1
        twice = sorted(rid for rid, k in runs.items() if k > 1 and rid in requests)
        if twice:
            problems.append("executed more than once: %s" %
                            " ".join("%s (%d)" % (r, runs[r]) for r in twice[:8]))
        ini = self.sb.ini()
        for key in sorted(set(ini) | set(start_ini)):
            if key in asked:
                if ini.get(key) not in asked[key]:
                    problems.append("%s is %s, which no request asked for" % (key, ini.get(key)))
            elif ini.get(key) != start_ini.get(key):
                problems.append("%s changed from %r to %r by no request" %
                                (key, start_ini.get(key), ini.get(key)))
        fig = self.figures()
        if fig["pid"] != self.start_figures["pid"]:
            problems.append("the service restarted (pid %s, was %s)" %
                            (fig["pid"], self.start_figures["pid"]))
        else:
            bounds = dict(BOUNDS)
            if os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS"):
                bounds.pop("rss_kib")  # a sanitizer keeps freed memory (quarantine, shadow)
            for key, bound in bounds.items():
                if fig[key] is not None and self.start_figures[key] is not None and \
                        fig[key] - self.start_figures[key] > bound:
                    problems.append("%s grew from %d to %d (bound +%d)" %
                                    (key, self.start_figures[key], fig[key], bound))
        did = {k: v - stats_before.get(k, 0) for k, v in self.proxy.stats.items()
               if v - stats_before.get(k, 0)}
        self.say("seed %d: %d requests, %d runs, back after %s s, proxy %s, RSS %s KiB, %s fds%s" %
                 (seed, len(requests), sum(runs.get(r, 0) for r in requests),
                  "%.1f" % back if back is not None else "-",
                  " ".join("%s=%d" % kv for kv in sorted(did.items())),
                  fig["rss_kib"], fig["fds"], " FAILED" if problems else ""))
        return problems

    def run_seeds(self, seeds, fault_s):
        failed = {}
        try:
            self.up()
            self.wait_up()
            self.start_figures = self.figures()
            for seed in seeds:
                if self._stop.is_set():
                    break
                problems = self.one_seed(seed, fault_s)
                if problems:
                    failed[seed] = problems
                    for p in problems:
                        self.say("  seed %d: %s" % (seed, p))
                    self.say("  repeat: PYTHONPATH=. IOT_BUILD_DIR=%s /usr/bin/python3 -m bench "
                             "proxy-run --seeds %d --fault-seconds %g" %
                             (os.environ.get("IOT_BUILD_DIR", "build"), seed, fault_s))
        finally:
            self.down()
        self.say("%d seeds run, %d failed%s" % (len(seeds), len(failed),
                                                 (": " + " ".join(map(str, sorted(failed))))
                                                 if failed else ""))
        return 1 if failed else 0


def cmd_proxy_run(args):
    run = ProxyRun(args)
    try:
        return run.run_seeds(parse_seeds(args.seeds), args.fault_seconds)
    except RuntimeError as e:
        run.say("FAILED: %s" % e)
        return 1


def add_cli(sub):
    p = sub.add_parser("proxy-run", help="run the bike through the seeded MQTT fault proxy and "
                                         "check the cloud link's invariants per seed")
    p.add_argument("--seeds", default="1-20", help="seeds, e.g. 1-200 or 5,17 (default 1-20)")
    p.add_argument("--fault-seconds", type=float, default=8.0,
                   help="how long the proxy misbehaves per seed (default 8)")
    p.add_argument("--root", help="device root (default: a new temporary directory)")
    p.add_argument("--keep", action="store_true", help="keep the device root afterwards")
    p.set_defaults(func=cmd_proxy_run)


if __name__ == "__main__":
    sys.exit("use: python3 -m bench proxy-run --seeds 1-20")
