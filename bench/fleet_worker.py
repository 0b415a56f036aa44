"""One worker process of the fleet bench: the peers of K bikes and their services.

`python3 -m bench fleet` starts a few of these (one per K bikes); each runs, for every bike
of its share, the device sandbox, the modem stand-in (with the bike's own IMEI, ICCID, IMSI and
serial number), the bike board and lock controller with the bus, the dealer line, the motion
sensors (parked) and the service itself (iot-host with the real library). All of a worker's
peers are threads of this one process.

It talks to the fleet process over its standard streams, one JSON object a line:
  in:  {"op": "net", "up": false}   every modem of this worker loses the network (and calls)
       {"op": "net", "up": true}    the network is back
       {"op": "stop"}               end everything and exit
  out: {"ev": "started", "bike": I, "pid": P, "root": R}
       {"ev": "ended", "bike": I, "rc": RC}      (the host ended by itself)
       {"ev": "ready"} once every service of the share has been started
The fleet process starts it with a parent-death signal, and each iot-host gets --parent with
this process's pid, so nothing outlives the fleet. Standard input closing counts as "stop".
"""

import json
import os
import signal
import sys
import threading
import time

from bench.bike import BikeBench
from bench.modem_sim import ModemSim
from bench.sandbox import Sandbox
from bench.sensors import SensorBench
from bench.vehicle.peers import _LinePeer

OUTPUT_PER_BIKE = 512 * 1024


class FleetSandbox(Sandbox):
    """A sandbox whose service console also goes to ROOT/run/console.log when asked."""

    console_path = None

    def _pump(self, proc):
        if not self.console_path:
            return Sandbox._pump(self, proc)
        with open(self.console_path, "ab") as log:
            while True:
                chunk = proc.stdout.read1(65536)
                if not chunk:
                    break
                log.write(chunk)
                log.flush()
                with self._out_lock:
                    self._out += chunk
                    if len(self._out) > self.max_output:
                        del self._out[: len(self._out) - self.max_output // 2]


class FleetBike:
    def __init__(self, entry, conf):
        self.entry = entry
        self.index = entry["index"]
        ini = dict(conf.get("ini") or {})
        ini.update({"MqttHost": conf["broker_host"], "MqttPort": conf["broker_port"]})
        if conf.get("ntp"):
            ini.update({"NtpServer%d" % i: conf["ntp"] for i in range(1, 11)})
        self.sb = FleetSandbox(root=entry["root"], ini_overrides=ini, build=conf.get("build"),
                               lib_dir=conf.get("lib_dir"))
        self.sb.max_output = OUTPUT_PER_BIKE
        if conf.get("console_logs"):
            self.sb.console_path = self.sb.path("/run/console.log")
        self.modem = ModemSim(self.sb, imei=entry["imei"], iccid=entry["iccid"],
                              imsi=entry["imsi"], serial=entry["serial"])
        if self.modem.gnss and entry.get("lat") is not None:
            self.modem.gnss.park((entry["lat"], entry["lon"]))
        self.bike = None
        self.sensors = None
        self.reported_end = False

    def start(self):
        self.modem.start()
        self.sb.modem_sim = self.modem
        self.bike = BikeBench(self.sb).start()
        self.sb.bike_bench = self.bike
        # parked: the values do not change, so a few samples a second are enough
        self.sensors = SensorBench(self.sb, script="parked", rate_hz=2).start()
        self.sb.start()
        return self

    def stop(self):
        for step in (self.sb.stop,
                     lambda: self.sensors and self.sensors.stop(),
                     lambda: self.bike and self.bike.stop(),
                     self.modem.stop,
                     lambda: self.sb.close(keep=True)):
            try:
                step()
            except Exception as e:  # one failed step does not skip the others
                sys.stderr.write("fleet worker: stopping bike %d: %s\n" % (self.index, e))


class Worker:
    def __init__(self, conf):
        self.conf = conf
        self.bikes = []
        self._out_lock = threading.Lock()
        self._stop = threading.Event()
        self._net_timer = None

    def emit(self, **obj):
        line = json.dumps(obj) + "\n"
        with self._out_lock:
            try:
                sys.stdout.write(line)
                sys.stdout.flush()
            except (BrokenPipeError, ValueError):
                self._stop.set()

    def run(self):
        spread = float(self.conf.get("spread", 0))
        t0 = time.monotonic()
        for entry in self.conf["bikes"]:
            if self._stop.is_set():
                break
            # the starts spread over the fleet's start-up window, as bikes are not switched on
            # in one instant
            wait = t0 + entry.get("delay", 0) * spread - time.monotonic()
            if wait > 0 and self._stop.wait(wait):
                break
            try:
                b = FleetBike(entry, self.conf).start()
            except Exception as e:
                self.emit(ev="error", bike=entry["index"], text=str(e))
                continue
            self.bikes.append(b)
            self.emit(ev="started", bike=b.index, pid=b.sb.proc.pid, root=b.sb.root)
        self.emit(ev="ready")
        while not self._stop.wait(1.0):
            for b in self.bikes:
                if not b.reported_end and not b.sb.running():
                    b.reported_end = True
                    self.emit(ev="ended", bike=b.index, rc=b.sb.proc.returncode)

    def command(self, msg):
        op = msg.get("op")
        if op == "stop":
            self._stop.set()
        elif op == "net":
            for b in self.bikes:
                try:
                    if msg.get("up"):
                        b.modem.restore_registration()
                    else:
                        b.modem.lose_registration()
                except Exception as e:
                    self.emit(ev="error", bike=b.index, text="net: %s" % e)
            self.emit(ev="net", up=bool(msg.get("up")))

    def read_commands(self):
        for line in sys.stdin:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            self.command(msg)
            if self._stop.is_set():
                return
        self._stop.set()  # the fleet process went away

    def stop(self):
        # the services first: nothing they do afterwards reaches a peer being stopped
        for b in self.bikes:
            try:
                os.killpg(b.sb.proc.pid, signal.SIGKILL)
            except OSError:
                pass
        # then every bike's peers at once (each waits for its threads a little)
        threads = [threading.Thread(target=b.stop, daemon=True) for b in self.bikes]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)


def main(argv):
    with open(argv[0]) as f:
        conf = json.load(f)
    # nobody looks back at a fleet bike's line frames: a short look back per line keeps a
    # worker's memory flat over a long run
    _LinePeer.keep = 500
    for s in (signal.SIGINT, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)  # the fleet process stops us through stdin or SIGTERM
    w = Worker(conf)
    signal.signal(signal.SIGTERM, lambda *_: w._stop.set())
    threading.Thread(target=w.read_commands, name="commands", daemon=True).start()
    try:
        w.run()
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        w.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
