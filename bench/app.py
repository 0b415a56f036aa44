"""The rider's phone app, talking to the service through the BLE chip on the MCU
line: it sends the app's frames (source 0x04, target 0x06) and reads the
answers the service wraps as BlePackages.

`python3 -m bench up` starts it on the bike's MCU board with a control socket
at ROOT/run/app.sock, so that from a second terminal:

    python3 -m bench app --root ROOT model
    python3 -m bench app --root ROOT interval-tidy 5
    python3 -m bench app --root ROOT server 127.0.0.1:1883
    python3 -m bench app --root ROOT list
"""

import sys
import time

from bench import control
from bench.vehicle import codec
from bench.vehicle.service_messages import Catalogue

CONTROL_SOCKET = "/run/app.sock"

# (name, message id, value kind, answer kind): the 30 messages the app
# addresses to the service.
MESSAGES = Catalogue([
    ("key-line", 0xF403, "pair", "hex"),
    ("working-mode", 0xF401, "byte", "status"),
    ("imei", 0xF400, None, "text"),
    ("model", 0xF41B, None, "text"),
    ("test-mode", 0xF41D, "byte", "status"),
    ("server", 0xF42E, "text", "server"),
    ("sn", 0xF417, None, "text"),
    ("version", 0xF418, None, "version"),
    ("iccid", 0xF408, None, "text"),
    ("mcc-mnc", 0xF419, None, "mcc_mnc"),
    ("csq", 0xF40B, None, "byte"),
    ("gnss-signal", 0xF409, None, "u16"),
    ("position", 0xF40A, None, "position"),
    ("motion", 0xF40C, None, "xyz"),
    ("ble-version", 0xF413, None, "hex"),
    ("ble-mac", 0xF414, None, "hex"),
    ("ble-connect", 0xF416, None, "hex"),
    ("lock-version", 0xF40D, None, "hex"),
    ("backup-voltage", 0xF402, None, "u16"),
    ("main-battery", 0xF404, "byte", "status"),
    ("charging", 0xF41A, None, "hex"),
    ("ble-eeprom", 0xF415, None, "hex"),
    ("power", 0xF42A, "pair", "hex"),
    ("interval-common", 0xF428, "u16", "u16"),
    ("interval-tidy", 0xF429, "u16", "u16"),
    ("threshold", 0xF42C, "u16", "u16"),
    ("interval-battery", 0xF430, "u16", "u16"),
    ("order", 0x0158, "text", "text"),
    ("bms-model", 0xF42B, "text", "text"),
    ("capacity", 0xF42D, "u16", "u16"),
])


class Answer:
    def __init__(self, name, frame, package_raw=None):
        self.name, self.frame, self.raw = name, frame, package_raw
        self.value = MESSAGES.decode(frame.msg_id, frame.data)

    def describe(self):
        return "%s: %r (%s)" % (self.name, self.value, codec.describe(self.frame))


class PhoneApp:
    """The phone app behind the bike's BLE chip (a bench.vehicle.peers.McuBoard)."""

    def __init__(self, mcu):
        self.mcu = mcu

    def send(self, name, value=None, data=None):
        """Sends message NAME (with VALUE, or raw DATA); returns the frame and its send time."""
        msg_id = MESSAGES.rows[name][1]
        payload = MESSAGES.request_data(name, value) if data is None else bytes(data)
        since = time.monotonic()
        return self.mcu.app_sends(codec.SERVICE, msg_id, payload), since

    def ask(self, name, value=None, data=None, timeout=5.0):
        """Sends NAME and waits for the service's answer; the Answer, or None."""
        f, since = self.send(name, value, data)
        pkg = self.mcu.wait_item(
            lambda i: isinstance(i, codec.Package) and i.frame.msg_id == f.msg_id,
            timeout, since)
        return Answer(name, pkg.frame, pkg.raw) if pkg else None

    def command(self, args):
        return control.ask_command(MESSAGES, self.ask, args)


def attach(sandbox, args, printer):
    bench = getattr(sandbox, "bike_bench", None)
    if bench is None:
        return control.Absent()
    return control.ControlPeer(sandbox, CONTROL_SOCKET, PhoneApp(bench.mcu).command)


def add_cli(sub):
    control.add_control_cli(sub, "app", "send a phone-app message to a running bike and print "
                            "the answer", CONTROL_SOCKET, "device root of a running `bench up`",
                            "message", "message name (list: all names)")


if __name__ == "__main__":
    sys.exit("use: python3 -m bench app ...")
