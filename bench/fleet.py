"""The fleet bench: N real bikes on one machine, on one broker service.

    python3 -m bench fleet --bikes N [--broker mosquitto|cluster] [--web] [--faults]

Each bike is a real service (iot-host with the real library) in its own device sandbox with
its own IMEI, ICCID, IMSI, serial number and settings. Their peers (modem stand-in, bike
board, lock controller and bus, dealer line, motion sensors) are served by a few worker
processes (bench.fleet_worker, --per-worker bikes each), not one process per peer. The broker
is mosquitto, or a three-node cluster (rabbitmq, or nats) behind haproxy (bench.cluster); one
time server and
one cloud client (bench.fleet_cloud) serve the whole fleet.

The fault script (--faults) waits until every bike is online, then: a command to every bike;
a broker node killed (cluster) or the broker restarted (mosquitto), timed until every bike is
subscribed again, with the connects per second; the whole modem network dropped for
--net-down seconds and timed the same way; a command to every bike once more. It prints a
summary and, with --report FILE, writes every figure and the per-second series as JSON.

Ctrl-C, SIGTERM and SIGHUP stop everything; the workers end with this process (parent-death
signal) and every iot-host with its worker (--parent).
"""

import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from bench import ptyns
from bench.broker import Broker
from bench.daemon import with_parent
from bench.fleet_cloud import FleetCloud
from bench.ntp import NtpServer
from bench.sandbox import SAMPLE_INI, build_dir, read_ini

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PARK = (48.117300, 11.516667)   # the bench's parking place; bikes stand within about 2 km


def luhn_digit(digits):
    total = 0
    for i, ch in enumerate(reversed(digits)):
        d = int(ch)
        if i % 2 == 0:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return str((10 - total % 10) % 10)


def bike_identity(index, seed):
    """IMEI, ICCID, IMSI, serial number and parking place of bike INDEX (0-based)."""
    imei = "86123456" + "%06d" % index
    imei += luhn_digit(imei)
    iccid = "8986032104571" + "%06d" % index
    iccid += luhn_digit(iccid)
    rng = random.Random("%s-%d" % (seed, index))
    return {"index": index, "imei": imei, "iccid": iccid, "imsi": "46011%010d" % index,
            "serial": "RK41E3%09d" % index,
            "lat": round(PARK[0] + rng.uniform(-0.018, 0.018), 6),
            "lon": round(PARK[1] + rng.uniform(-0.027, 0.027), 6)}


# ---- the broker side ---------------------------------------------------------------------


class MosquittoSide:
    """mosquitto with its log read as it grows: connects and subscriptions per client."""

    kind = "mosquitto"
    CONNECT = re.compile(r"^(\d+): New client connected from \S+ as (\d{15}) ")
    SUBSCRIBE = re.compile(r"^\d+: (\d{15}) \d pt/ebike/devices/\1/\w+/request/\+$")
    GONE = re.compile(r"Client (\d{15}) (?:closed its connection|disconnected|has exceeded)|"
                      r"Socket error on client (\d{15})")

    def __init__(self, workdir, user, password):
        self.broker = Broker(user, password, workdir=workdir)
        self.port = self.broker.port
        self.connects = []
        self._subs = {}
        self._seen = 0
        self._lock = threading.Lock()

    @property
    def cloud_port(self):
        return self.broker.port

    def start(self):
        self.broker.start()
        self.port = self.broker.port
        return self

    def poll(self):
        # one reader at a time: the sampler and the fault script both poll, and each read
        # moves the offset
        with self._lock:
            try:
                with open(self.broker.log_path, "rb") as f:
                    f.seek(self._seen)
                    data = f.read()
            except OSError:
                return
            cut = data.rfind(b"\n") + 1
            self._seen += cut
            for line in data[:cut].decode("utf-8", "replace").splitlines():
                m = self.CONNECT.match(line)
                if m:
                    # the broker stamps whole seconds; the read time places it within one
                    self.connects.append(min(time.time(), int(m.group(1)) + 0.999))
                    self._subs[m.group(2)] = set()
                    continue
                m = self.SUBSCRIBE.match(line)
                if m:
                    self._subs.setdefault(m.group(1), set()).add(line.rsplit(" ", 1)[1])
                    continue
                m = self.GONE.search(line)
                if m:
                    self._subs.pop(m.group(1) or m.group(2), None)

    def subscribed(self):
        self.poll()
        with self._lock:
            return {k: len(v) for k, v in self._subs.items()}

    def all_connects(self):
        self.poll()
        with self._lock:
            return list(self.connects)

    def fault(self, down_s):
        """The broker restarts: stopped, DOWN_S seconds away, started on the same port."""
        self.broker.stop()
        self.poll()
        with self._lock:
            self._subs.clear()
        time.sleep(down_s)
        self.broker.start()
        return "broker restarted (%.0f s down)" % down_s

    def fault_end(self):
        return None

    def stop(self):
        self.broker.close()


class ClusterSide:
    kind = "cluster"

    def __init__(self, workdir, user, password, cluster_kind="rabbitmq"):
        from bench.cluster import Cluster
        self.cluster = Cluster(workdir, user, password, kind=cluster_kind)
        self.kind = "cluster (%s)" % cluster_kind
        self.port = self.cluster.port
        self.killed = None

    @property
    def cloud_port(self):
        # the cloud client sits on the first node, which the fault script never kills
        return self.cluster.nodes[0].mqtt_port

    def start(self):
        self.cluster.start()
        self.port = self.cluster.port
        return self

    def subscribed(self):
        return self.cluster.subscribed()

    def all_connects(self):
        return list(self.cluster.poll_connects())

    def fault(self, down_s):
        """The node with the most bikes on it (not the cloud's) is killed."""
        counts = []
        for i in range(len(self.cluster.nodes)):
            counts.append((self.cluster.clients_on(i) if i else -1, i))
        _n, idx = max(counts)
        self.cluster.kill_node(idx)
        self.killed = idx
        return "node %s killed (%d clients on it)" % (self.cluster.nodes[idx].name, _n)

    def fault_end(self):
        if self.killed is not None:
            idx, self.killed = self.killed, None
            try:
                self.cluster.start_node(idx)
            except RuntimeError as e:
                return "node %s did not start again: %s" % (
                    self.cluster.nodes[idx].name, str(e).strip().splitlines()[-1])
            return "node %s started again" % self.cluster.nodes[idx].name
        return None

    def stop(self):
        self.cluster.close()


# ---- processes ----------------------------------------------------------------------------


def proc_tree(pid):
    """PID and its descendants (by /proc/PID/task/*/children)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for t in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    todo += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return out


def proc_stats(pid):
    """{rss_kb, threads, cpu_s} summed over PID's tree (the host and the service it forked)."""
    rss = threads = 0
    ticks = 0
    hz = os.sysconf("SC_CLK_TCK")
    for p in proc_tree(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads += int(line.split()[1])
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return {"rss_kb": rss, "threads": threads, "cpu_s": ticks / hz}


class WorkerProc:
    def __init__(self, number, conf_path, env, on_event):
        self.number = number
        self.proc = subprocess.Popen(
            with_parent([sys.executable, "-m", "bench.fleet_worker", conf_path]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None, env=env, cwd=REPO,
            text=True, bufsize=1)
        self.ready = False
        self._on_event = on_event
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("ev") == "ready":
                self.ready = True
            self._on_event(self, ev)

    def send(self, **msg):
        try:
            self.proc.stdin.write(json.dumps(msg) + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def stop(self, timeout=60):
        self.send(op="stop")
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


# ---- the fleet ----------------------------------------------------------------------------


class Fleet:
    def __init__(self, bikes, broker="mosquitto", per_worker=25, root=None, seed=1, spread=None,
                 build=None, ini=None, printer=None, console_logs=False,
                 cluster_kind="rabbitmq"):
        self.n = bikes
        self.seed = seed
        self.printer = printer or (lambda line, text: None)
        self._own_root = root is None
        self.root = os.path.abspath(root or tempfile.mkdtemp(prefix="iot-fleet-"))
        os.makedirs(self.root, exist_ok=True)
        self.build = build or build_dir()
        stripped = os.path.join(self.build, "stripped")
        self.lib_dir = stripped if os.path.isfile(os.path.join(stripped, "libIotSvr.so")) \
            else self.build
        sample = read_ini(SAMPLE_INI)
        self.user = sample.get("MqttUserName", "bike")
        self.password = sample.get("MqttUserPass", "")
        self.ini = dict(ini or {})
        self.per_worker = max(1, per_worker)
        self.console_logs = console_logs
        self.spread = spread if spread is not None else min(30.0, 0.1 * bikes)
        self.identities = [bike_identity(i, seed) for i in range(bikes)]
        self.imeis = [b["imei"] for b in self.identities]
        if broker == "cluster":
            self.side = ClusterSide(os.path.join(self.root, "broker"), self.user, self.password,
                                    cluster_kind)
        else:
            self.side = MosquittoSide(os.path.join(self.root, "broker"), self.user,
                                      self.password)
        self.ntp = None
        self.cloud = None
        self.workers = []
        self.pids = {}            # bike index -> iot-host pid
        self.ended = {}           # bike index -> exit status
        self.errors = []
        self.samples = []         # (wall time, number of bikes subscribed)
        self.events = []          # (wall time, text) of the fault script
        self._lock = threading.Lock()
        self._sampler = None
        self._stop = threading.Event()
        self.started_at = time.time()

    # -- life cycle -----------------------------------------------------------------
    def start(self):
        self.side.start()
        self.printer("fleet", "%s broker on 127.0.0.1:%d" % (self.side.kind, self.side.port))
        try:
            self.ntp = NtpServer(workdir=os.path.join(self.root, "ntp")).start()
        except (RuntimeError, OSError) as e:
            self.printer("fleet", "no time server: %s" % e)
        self.cloud = FleetCloud("127.0.0.1", self.side.cloud_port, self.user,
                                self.password).start()
        env = dict(os.environ)
        env["PYTHONPATH"] = REPO + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH")
                                    else "")
        nworkers = int(math.ceil(self.n / float(self.per_worker)))
        for w in range(nworkers):
            share = self.identities[w * self.per_worker:(w + 1) * self.per_worker]
            bikes = []
            for b in share:
                entry = dict(b, root=os.path.join(self.root, "bike-%03d" % b["index"]),
                            delay=b["index"] / float(max(1, self.n)))
                bikes.append(entry)
            conf = {"bikes": bikes, "broker_host": "127.0.0.1", "broker_port": self.side.port,
                    "ntp": self.ntp.address if self.ntp else None, "build": self.build,
                    "lib_dir": self.lib_dir, "ini": self.ini, "spread": self.spread,
                    "console_logs": self.console_logs}
            path = os.path.join(self.root, "worker-%02d.json" % w)
            with open(path, "w") as f:
                json.dump(conf, f)
            os.chmod(path, 0o600)
            self.workers.append(WorkerProc(w, path, env, self._event))
        self.printer("fleet", "%d bikes in %d worker processes, root %s" %
                     (self.n, nworkers, self.root))
        self._sampler = threading.Thread(target=self._sample, name="fleet-sampler", daemon=True)
        self._sampler.start()
        return self

    def _event(self, worker, ev):
        kind = ev.get("ev")
        with self._lock:
            if kind == "started":
                self.pids[ev["bike"]] = ev["pid"]
            elif kind == "ended":
                self.ended[ev["bike"]] = ev.get("rc")
                self.printer("fleet", "bike %d: iot-host ended (status %s)" % (ev["bike"],
                                                                               ev.get("rc")))
            elif kind == "error":
                self.errors.append(ev)
                self.printer("fleet", "bike %s: %s" % (ev.get("bike"), ev.get("text")))

    def _sample(self):
        while not self._stop.wait(0.5):
            try:
                n = self.online_count()
            except Exception:
                continue
            with self._lock:
                self.samples.append((time.time(), n))

    def stop(self):
        self._stop.set()
        for w in self.workers:
            w.send(op="stop")
        for w in self.workers:
            _quietly(w.stop)
        if self.cloud:
            _quietly(self.cloud.stop)
        if self.ntp:
            _quietly(self.ntp.close)
        _quietly(self.side.stop)

    def close(self, keep=False):
        self.stop()
        if self._own_root and not keep:
            shutil.rmtree(self.root, ignore_errors=True)

    # -- state ----------------------------------------------------------------------
    def online(self):
        """IMEIs of the fleet subscribed at the broker (all four request topics)."""
        subs = self.side.subscribed()
        return {i for i in self.imeis if subs.get(i, 0) >= 4}

    def online_count(self):
        return len(self.online())

    def wait_online(self, count=None, timeout=300.0):
        count = self.n if count is None else count
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self._stop.is_set():
            if self.online_count() >= count:
                return True
            time.sleep(0.25)
        return self.online_count() >= count

    def set_net(self, up):
        for w in self.workers:
            w.send(op="net", up=up)

    def bike_stats(self):
        with self._lock:
            pids = dict(self.pids)
        return {i: proc_stats(p) for i, p in pids.items()}

    def note(self, text):
        self.events.append((time.time(), text))
        self.printer("fleet", text)

    # -- measurements -----------------------------------------------------------------
    def command_all(self, what="echo", args=("A5",), timeout=60.0):
        cmd = self.cloud.send(what, list(args), list(self.imeis))
        self.cloud.wait_answered(cmd, timeout)
        s = cmd.summary()
        self.note("command %s to %d bikes: %d answered, p50 %s p99 %s" % (
            cmd.label, s["targets"], s["answered"], _ms(s["p50"]), _ms(s["p99"])))
        return s

    def recovery(self, t0, timeout):
        """Waits until every bike is subscribed again after a fault at T0 (wall time)."""
        deadline = time.monotonic() + timeout
        lost = False
        while time.monotonic() < deadline and not self._stop.is_set():
            n = self.online_count()
            lost = lost or n < self.n
            if n >= self.n and (lost or time.time() - t0 > 5):
                return time.time() - t0
            time.sleep(0.25)
        return None

    def storm(self, t0, t1, before=5.0):
        """Connects per second and bikes online from T0-BEFORE to T1 (wall times)."""
        connects = self.side.all_connects()
        start = int(math.floor(t0 - before))
        end = int(math.ceil(t1))
        per_s = [0] * max(1, end - start)
        for c in connects:
            k = int(math.floor(c)) - start
            if 0 <= k < len(per_s):
                per_s[k] += 1
        with self._lock:
            online = [(round(t - t0, 2), n) for t, n in self.samples if start <= t <= end]
        return {"t0": t0, "from": start - t0, "connects_per_s": per_s,
                "peak_connects_per_s": max(per_s), "connects": sum(per_s), "online": online}


def _ms(v):
    return "-" if v is None else "%.0f ms" % (v * 1000)


def _quietly(step):
    try:
        step()
    except Exception as e:
        try:
            sys.stderr.write("fleet: stopping: %s\n" % e)
        except Exception:
            pass


def fault_script(fleet, args, report):
    """Online, a command to all, the broker fault, the network drop, a command to all."""
    n = fleet.n
    t_start = time.time()
    ok = fleet.wait_online(timeout=args.online_timeout)
    report["startup_s"] = time.time() - t_start
    report["online_at_start"] = fleet.online_count()
    fleet.note("%d of %d bikes online after %.0f s" % (report["online_at_start"], n,
                                                       report["startup_s"]))
    if not ok:
        report["failed"] = "not every bike came online"
        return report
    settle = args.settle
    if settle:
        time.sleep(settle)  # the start-up's own traffic has passed before the first figure
    report["command_1"] = fleet.command_all()
    # the broker fault
    t0 = time.time()
    report["broker_fault"] = fleet.side.fault(args.broker_down)
    fleet.note(report["broker_fault"])
    back = fleet.recovery(t0, args.recovery_timeout)
    report["broker_recovery_s"] = back
    fleet.note("broker fault: %s" % ("every bike subscribed again after %.1f s" % back
                                     if back is not None else "NOT every bike back"))
    time.sleep(args.tail)
    report["broker_storm"] = fleet.storm(t0, time.time())
    end = fleet.side.fault_end()
    if end:
        fleet.note(end)
    if args.only_broker:
        return report
    # the modem network away for a while
    fleet.wait_online(timeout=args.recovery_timeout)
    t0 = time.time()
    fleet.set_net(False)
    fleet.note("modem network dropped for %.0f s" % args.net_down)
    time.sleep(args.net_down)
    fleet.set_net(True)
    fleet.note("modem network back")
    back = fleet.recovery(t0, args.net_down + args.recovery_timeout)
    report["net_recovery_s"] = back
    report["net_recovery_after_return_s"] = None if back is None else back - args.net_down
    fleet.note("network drop: %s" % ("every bike subscribed again %.1f s after the network "
                                     "returned" % (back - args.net_down) if back is not None
                                     else "NOT every bike back"))
    time.sleep(args.tail)
    report["net_storm"] = fleet.storm(t0, time.time())
    report["command_2"] = fleet.command_all()
    return report


def write_report(path, report):
    tmp = path + ".new"
    with open(tmp, "w") as f:
        json.dump(report, f, indent=1)
    os.replace(tmp, path)


class _Stop(Exception):
    pass


def cmd_fleet(args):
    note = ptyns.enter()  # before any thread starts
    if note:
        print(note, flush=True)
    print("fleet seed %d" % args.seed, flush=True)

    def stop(sig, _frame):
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        raise _Stop(signal.Signals(sig).name)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)

    def printer(line, text):
        sys.stdout.write("%s [%s] %s\n" % (time.strftime("%H:%M:%S"), line, text))
        sys.stdout.flush()

    ini = dict(kv.split("=", 1) for kv in args.ini)
    fleet = Fleet(args.bikes, broker=args.broker, per_worker=args.per_worker, root=args.root,
                  seed=args.seed, spread=args.spread, ini=ini, printer=printer,
                  console_logs=args.console_logs, cluster_kind=args.cluster_kind)
    web = None
    report = {"bikes": args.bikes, "broker": args.broker, "seed": args.seed,
              "build": fleet.build}
    rc = 0
    try:
        fleet.start()
        if args.web:
            from bench.fleet_web import FleetWeb
            web = FleetWeb(fleet).start()
            printer("fleet", "web console %s" % web.url)
        if args.faults:
            fault_script(fleet, args, report)
            rc = 0 if report.get("broker_recovery_s") is not None and "failed" not in report \
                else 1
            if args.report:
                write_report(args.report, report)
            printer("fleet", "fault script done%s" % (
                "; report in %s" % args.report if args.report else ""))
            if not args.web:
                return rc
        last = 0
        while True:
            time.sleep(0.5)
            if time.monotonic() - last >= 5:
                last = time.monotonic()
                bikes, _cmds = fleet.cloud.snapshot()
                printer("fleet", "%d of %d online, %d reporting, %d uplinks" % (
                    fleet.online_count(), fleet.n, len(bikes), fleet.cloud.uplinks))
    except _Stop:
        pass
    except BrokenPipeError:
        pass
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if web:
            _quietly(web.stop)
        _quietly(lambda: fleet.close(keep=args.keep))
    return rc


def add_cli(sub):
    p = sub.add_parser("fleet", help="run a fleet of real bikes on one broker service")
    p.add_argument("--bikes", type=int, default=5, help="number of bikes (default 5)")
    p.add_argument("--broker", choices=("mosquitto", "cluster"), default="mosquitto",
                   help="mosquitto (default) or a 3-node cluster behind haproxy")
    p.add_argument("--cluster-kind", choices=("rabbitmq", "nats"), default="rabbitmq",
                   help="the cluster's nodes: rabbitmq-server (default) or nats-server")
    p.add_argument("--web", action="store_true", help="serve the fleet view on loopback")
    p.add_argument("--per-worker", type=int, default=25,
                   help="bikes served by one worker process (default 25)")
    p.add_argument("--spread", type=float, default=None,
                   help="seconds over which the bikes are switched on (default 0.1 s a bike, "
                        "at most 30)")
    p.add_argument("--seed", type=int, default=1, help="seed of the parking places")
    p.add_argument("--root", help="directory of the bikes' sandboxes (default: a new one)")
    p.add_argument("--keep", action="store_true", help="keep the sandboxes afterwards")
    p.add_argument("--console-logs", action="store_true",
                   help="write each service's console to its ROOT/run/console.log")
    p.add_argument("--ini", action="append", default=[], metavar="KEY=VALUE",
                   help="a setting of every bike's iot.ini")
    p.add_argument("--faults", action="store_true", help="run the fault script, then stop "
                   "(with --web: go on serving)")
    p.add_argument("--only-broker", action="store_true",
                   help="the fault script stops after the broker fault")
    p.add_argument("--broker-down", type=float, default=5.0,
                   help="seconds mosquitto stays away when restarted (default 5)")
    p.add_argument("--net-down", type=float, default=60.0,
                   help="seconds the modem network stays away (default 60)")
    p.add_argument("--online-timeout", type=float, default=300.0)
    p.add_argument("--recovery-timeout", type=float, default=240.0)
    p.add_argument("--settle", type=float, default=5.0,
                   help="seconds after the start-up before the first command (default 5)")
    p.add_argument("--tail", type=float, default=5.0,
                   help="seconds recorded after the recovery (default 5)")
    p.add_argument("--report", help="write the figures of the fault script to this JSON file")
    p.set_defaults(func=cmd_fleet)
