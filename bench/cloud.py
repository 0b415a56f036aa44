"""The cloud around the bike: broker, time server and a watching cloud client.

`attach` (used by `python3 -m bench up`) starts mosquitto on a free loopback
port with the user of the device's iot.ini, chronyd on another free loopback
port, points the device's settings at them and prints every decoded uplink.
The broker's address and login are kept in ROOT/run/cloud.json (readable by
its owner only) for the command line:

    python3 -m bench cloud watch --root ROOT
    python3 -m bench cloud send --root ROOT lock on
    python3 -m bench cloud send --root ROOT cmd 1003 0500
"""

import json
import os
import re
import sys
import time

from bench import broker_tls
from bench.broker import Broker
from bench.cloud_client import CloudClient, switch_servers_body
from bench.ntp import NtpServer
from bench.sandbox import SAMPLE_INI, read_ini

CLOUD_FILE = "/run/cloud.json"


def point_device_at(sandbox, broker_port, ntp=None):
    """Broker and time-server settings of the device: the bench's loopback peers
    (NTP, when given, is the time server's "host:port")."""
    values = {"MqttHost": "127.0.0.1", "MqttPort": broker_port}
    if ntp:
        values.update({"NtpServer%d" % i: ntp for i in range(1, 11)})
    sandbox.set_ini(**values)


def write_private(path, text):
    """Writes a file only its owner may read (it holds the broker password)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)  # also when the file was there before
    with os.fdopen(fd, "w") as f:
        f.write(text)


class CloudPeers:
    def __init__(self, sandbox, printer=None, ntp=True, watch=True, tls=False):
        ini = sandbox.ini_values
        self.user = ini.get("MqttUserName", "bike")
        self.password = ini.get("MqttUserPass", "")
        # tls: the broker also listens with TLS and the device connects there,
        # verifying it against the test CA ("wrong-ca": the CA that signed nothing)
        self.tls = broker_tls.broker_certificates(sandbox) if tls else None
        self.broker = Broker(self.user, self.password,
                             workdir=os.path.join(sandbox.root, "run", "broker"), tls=self.tls)
        self.ntp = None
        self.client = None
        self.printer = printer
        self.broker.start()
        if ntp:
            try:
                self.ntp = NtpServer(workdir=os.path.join(sandbox.root, "run", "ntp")).start()
            except (RuntimeError, OSError) as e:
                self.ntp = None
                if printer:
                    printer("cloud", "no time server: %s" % e)
        point_device_at(sandbox, self.broker.port, ntp=self.ntp.address if self.ntp else None)
        if self.tls:
            broker_tls.install(sandbox, self.tls, self.broker.tls_port, wrong=tls == "wrong-ca")
        write_private(sandbox.path(CLOUD_FILE), json.dumps(
            {"host": "127.0.0.1", "port": self.broker.port, "user": self.user,
             "password": self.password}))
        if watch:
            self.client = CloudClient("127.0.0.1", self.broker.port, self.user, self.password,
                                      printer=printer).start()
        if printer:
            printer("cloud", "broker 127.0.0.1:%d (user %s), time server %s" %
                    (self.broker.port, self.user, self.ntp.address if self.ntp else "none"))
            if self.tls:
                printer("cloud", "device on the broker's TLS listener 127.0.0.1:%d (CA %s)" %
                        (self.broker.tls_port,
                         self.tls.wrong_ca if tls == "wrong-ca" else self.tls.ca))

    def new_client(self, **kw):
        return CloudClient("127.0.0.1", self.broker.port, self.user, self.password, **kw).start()

    def stop(self):
        if self.client:
            self.client.stop()
        if self.ntp:
            self.ntp.close()
        self.broker.close()


def attach(sandbox, args, printer):
    return CloudPeers(sandbox, printer, ntp=not getattr(args, "no_ntp", False),
                      tls=getattr(args, "tls", False))


def add_up_args(up):
    up.add_argument("--no-ntp", action="store_true", help="start no time server")
    up.add_argument("--tls", nargs="?", const="ca", choices=("ca", "wrong-ca"),
                    help="the device connects to the broker over TLS, verified against the test "
                    "CA made at start (wrong-ca: against a CA that did not sign the broker)")


# ---- command line -----------------------------------------------------------------------


def _connection(args):
    conf = {"host": "127.0.0.1", "port": 1883}
    ini = read_ini(SAMPLE_INI)
    conf["user"] = ini.get("MqttUserName", "")
    conf["password"] = ini.get("MqttUserPass", "")
    if args.root:
        path = os.path.join(args.root, CLOUD_FILE.lstrip("/"))
        with open(path) as f:
            conf.update(json.load(f))
    for k in ("host", "port", "user", "password"):
        v = getattr(args, k, None)
        if v is not None:
            conf[k] = v
    return conf


def _printer(line, text):
    sys.stdout.write("%s [%s] %s\n" % (time.strftime("%H:%M:%S"), line, text))
    sys.stdout.flush()


def _client(args, printer=None):
    c = _connection(args)
    return CloudClient(c["host"], int(c["port"]), c["user"], c["password"], imei=args.imei,
                       printer=printer).start()


def cmd_watch(args):
    client = _client(args, _printer)
    _printer("cloud", "watching pt/ebike/devices/# (Ctrl-C stops)")
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    client.stop()
    return 0


def _send_spec(args):
    """(kind, record builder args) of a `send` request."""
    what, rest = args.what, args.args
    on = lambda: 1 if rest and rest[0] in ("on", "1", "lock") else 0  # noqa: E731
    if what == "lock":
        return ("cmd", 2, bytes([on(), 0]))
    if what == "light":
        return ("cmd", 3, bytes([on(), 0]))
    if what == "power":
        return ("cmd", 1, bytes([on(), 0]))
    if what == "interval":
        kinds = {"common": 1002, "tidy": 1003, "sleep": 1005, "battery": 1006}
        return ("cmd", kinds[rest[0]], int(rest[1]).to_bytes(2, "little"))
    if what == "switch":
        host, port = rest[0], rest[1]
        user = rest[2] if len(rest) > 2 else None
        pw = rest[3] if len(rest) > 3 else None
        return ("cmd", 1004, switch_servers_body(host, port, user, pw))
    if what == "echo":
        return ("cmd", 1001, bytes.fromhex(rest[0]))
    if what == "cmd":
        return ("cmd", int(rest[0]), bytes.fromhex(rest[1]) if len(rest) > 1 else b"")
    if what in ("extra", "battery"):
        return (what, None, None)
    if what == "ota":
        return ("ota", int(rest[0]), rest[1])
    raise SystemExit("unknown request %r" % what)


def _device_on_broker(root):
    """The IMEI (client id) of the device that logged in last at ROOT's broker."""
    try:
        with open(os.path.join(root, "run", "broker", "mosquitto.log"), errors="replace") as f:
            found = re.findall(r"New client connected from \S+ as (\d{15}) ", f.read())
    except OSError:
        return None
    return found[-1] if found else None


def cmd_send(args):
    client = _client(args)
    imei = (args.imei or (args.root and _device_on_broker(args.root)) or
            client.wait_imei(args.timeout))
    if not imei:
        client.stop()
        raise SystemExit("no IMEI given and no uplink seen within %d s (use --imei)" % args.timeout)
    client.imei = imei
    kind, a, b = _send_spec(args)
    since = client.mark()
    if kind == "cmd":
        req_id = client.send_command(a, b)
        want = "cmd_response"
    elif kind == "extra":
        req_id, want = client.send_extra_request(), "extra_response"
    elif kind == "battery":
        req_id, want = client.send_battery_request(), "battery_response"
    else:
        req_id, want = client.send_ota(a, b), "ota_response"
    _printer("cloud", "sent %s request %s to %s" % (kind, req_id, imei))
    deadline = time.monotonic() + args.timeout
    got = 0
    while time.monotonic() < deadline:
        m = client.wait_for(want, lambda m: m.req_id == req_id, 0.5, since)
        if m:
            _printer("cloud", m.describe())
            got += 1
            since = client.messages.index(m) + 1
            if want != "battery_response":
                break
    if not got:
        _printer("cloud", "no response within %d s" % args.timeout)
    client.stop()
    return 0 if got else 1


def add_cli(subparsers):
    p = subparsers.add_parser("cloud", help="watch the bike's uplinks or send it requests")
    sub = p.add_subparsers(dest="cloud_cmd", required=True)
    for name, fn, helptext in (("watch", cmd_watch, "print every decoded uplink"),
                               ("send", cmd_send, "send one request and print its response")):
        sp = sub.add_parser(name, help=helptext)
        sp.add_argument("--root", help="device root of a running `bench up` (reads run/cloud.json)")
        sp.add_argument("--host")
        sp.add_argument("--port", type=int)
        sp.add_argument("--user")
        sp.add_argument("--password")
        sp.add_argument("--imei", help="device IMEI (default: the device logged in at the broker "
                                       "of --root, else the first one seen)")
        sp.set_defaults(func=fn)
        if name == "send":
            sp.add_argument("--timeout", type=int, default=60)
            sp.add_argument("what", help="lock|light|power on|off, interval common|tidy|sleep|"
                                         "battery N, switch HOST PORT [USER [PASS]], echo HEX, "
                                         "cmd ID [HEX], extra, battery, ota TARGET URL")
            sp.add_argument("args", nargs="*")
