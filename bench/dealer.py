"""The dealer / factory test tool on the dealer line (HSL3, 115200 baud): it
sends the factory commands as a tool at its own bus address and decodes the
answers. Commands the service passes on to the BLE chip or the lock
controller are answered by them; the service brings those answers back to
this line. The tool reports "no answer" after its time-out, as for values the
module cannot read.

`python3 -m bench up --factory` starts the service with its dealer line open
(iot-host --factory) and this tool on it, with a control socket at
ROOT/run/dealer.sock, so that from a second terminal:

    python3 -m bench dealer --root ROOT factory 1     # factory test mode on
    python3 -m bench dealer --root ROOT imei
    python3 -m bench dealer --root ROOT satellites 30
    python3 -m bench dealer --root ROOT list
"""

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
        return control.ask_command(COMMANDS, self.ask, args)


def attach(sandbox, args, printer):
    bench = getattr(sandbox, "bike_bench", None)
    if bench is None or not isinstance(bench.dealer, DealerTool):
        return control.Absent()
    peer = control.ControlPeer(sandbox, CONTROL_SOCKET, bench.dealer.command)
    # iot-host --factory opens the dealer line once the start-up has finished
    peer.host_args = ["--factory"] if getattr(args, "factory", False) else []
    return peer


def add_up_args(up):
    up.add_argument("--factory", action="store_true",
                    help="open the service's dealer line (iot-host --factory) for the dealer tool")


def add_cli(sub):
    control.add_control_cli(sub, "dealer", "send a factory command on the dealer line of a "
                            "running bike", CONTROL_SOCKET,
                            "device root of a running `bench up --factory`",
                            "command", "command name (list: all names)")
