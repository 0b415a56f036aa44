"""The dealer / factory test tool on the dealer line (HSL3, 115200 baud): it
sends the factory commands as a tool at its own bus address and decodes the
answers. Commands the service passes on to the BLE chip or the lock
controller get their answer there, not on this line: the tool reports "no
answer" after its time-out, as it does for values the module cannot read.

`python3 -m bench up --factory` starts the service with its dealer line open
(iot-host --factory) and this tool on it, with a control socket at
ROOT/run/dealer.sock, so that from a second terminal:

    python3 -m bench dealer --root ROOT factory 1     # factory test mode on
    python3 -m bench dealer --root ROOT imei
    python3 -m bench dealer --root ROOT satellites 30
    python3 -m bench dealer --root ROOT list
"""

import os
import time

from bench import control
from bench.vehicle import codec
from bench.vehicle.codec import Frame
from bench.vehicle.peers import _LinePeer
from bench.vehicle.service_messages import Catalogue

CONTROL_SOCKET = "/run/dealer.sock"
TOOL = 0x09  # the tool's bus address

# (name, message id, value kind, answer kind): the 29 factory commands.
COMMANDS = Catalogue([
    ("factory", 0xF41F, "byte", "status"),
    ("version", 0xF418, None, "version"),
    ("lock-version", 0xF40D, None, "hex"),
    ("lock-boot-version", 0x0003, None, "hex"),
    ("ble-version", 0xF413, None, "hex"),
    ("ble-mac", 0xF414, None, "hex"),
    ("ble-connect", 0xF416, None, "hex"),
    ("ble-eeprom", 0xF415, None, "hex"),
    ("backup-voltage", 0xF402, None, "hex"),
    ("key-line", 0xF403, "pair", "hex"),
    ("charging", 0xF41A, "pair", "hex"),
    ("can-test", 0xF425, "hex", "hex"),
    ("sn", 0xF417, None, "text"),
    ("imei", 0xF400, None, "text"),
    ("iccid", 0xF408, None, "text"),
    ("model", 0xF41B, None, "text"),
    ("calibration", 0xF421, None, "status"),
    ("pcba1", 0xF422, None, "status"),
    ("pcba2", 0xF423, None, "status"),
    ("csq", 0xF40B, None, "byte"),
    ("cell", 0xF419, None, "cell"),
    ("gnss-signal", 0xF409, None, "u16"),
    ("position", 0xF40A, None, "position_u"),
    ("satellites", 0xF420, "byte", "status"),
    ("gyroscope", 0xF40C, None, "xyz"),
    ("gsensor", 0xF424, None, "xyz"),
    ("net-led", 0xF426, "pair", "hex"),
    ("gps-led", 0xF427, "pair", "hex"),
    ("boot", 0x0007, "hex", "hex"),
])


class DealerAnswer:
    def __init__(self, name, frame):
        self.name, self.frame = name, frame
        self.value = COMMANDS.decode(frame.msg_id, frame.data)

    def describe(self):
        return "%s: %r (%s)" % (self.name, self.value, codec.describe(self.frame))


class DealerTool(_LinePeer):
    """The tool on the dealer line: shows what the module writes and sends commands."""

    name = "HSL3"

    def __init__(self, line, printer=None, address=TOOL):
        super().__init__(line, printer)
        self.address = address

    def on_item(self, f):
        self.printer(self.name, "-> %s" % codec.describe(f))

    def send_command(self, name, value=None, data=None):
        """Sends command NAME; returns the frame and its send time."""
        msg_id = COMMANDS.rows[name][1]
        payload = COMMANDS.request_data(name, value) if data is None else bytes(data)
        f = Frame(codec.SERVICE, self.address, msg_id, payload)
        since = time.monotonic()
        self.send(f)
        return f, since

    def ask(self, name, value=None, data=None, timeout=3.0):
        """Sends NAME and waits for the module's answer on this line; a DealerAnswer or None."""
        f, since = self.send_command(name, value, data)
        got = self.wait_frame(f.msg_id, timeout, since, target=self.address)
        return DealerAnswer(name, got) if got else None

    def command(self, args):
        if not args or args[0] == "list":
            return " ".join(COMMANDS.names())
        name, value = args[0], (" ".join(args[1:]) if len(args) > 1 else None)
        if name not in COMMANDS.rows:
            raise ValueError("unknown command %r (try: list)" % name)
        a = self.ask(name, value)
        return a.describe() if a else "%s: no answer" % name


class DealerPeer:
    def __init__(self, sandbox, tool):
        self.tool = tool
        self.server = control.ControlServer(sandbox.path(CONTROL_SOCKET), tool.command)

    def stop(self):
        self.server.stop()


class _Absent:
    def stop(self):
        pass


def attach(sandbox, args, printer):
    bench = getattr(sandbox, "bike_bench", None)
    if bench is None or not isinstance(bench.dealer, DealerTool):
        return _Absent()
    return DealerPeer(sandbox, bench.dealer)


def host_args(args):
    """Arguments of iot-host for `bench up`: --factory opens the dealer line."""
    return ["--factory"] if getattr(args, "factory", False) else []


def add_up_args(up):
    up.add_argument("--factory", action="store_true",
                    help="open the service's dealer line (iot-host --factory) for the dealer tool")


def _cmd_dealer(args):
    path = os.path.join(args.root, CONTROL_SOCKET.lstrip("/"))
    try:
        ok, text = control.call(path, [args.command] + args.value)
    except OSError as e:
        raise SystemExit("no running bench at %s (%s)" % (args.root, e))
    print(text)
    return 0 if ok and "no answer" not in text else 1


def add_cli(sub):
    p = sub.add_parser("dealer", help="send a factory command on the dealer line of a running bike")
    p.add_argument("--root", required=True, help="device root of a running `bench up --factory`")
    p.add_argument("command", help="command name (list: all names)")
    p.add_argument("value", nargs="*", help="its value (a number or hex bytes)")
    p.set_defaults(func=_cmd_dealer)
