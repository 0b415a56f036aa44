"""The module's power on the bench: its kernel power nodes, the wake FIFO, and
control of the board's main battery while a bike is up.

`python3 -m bench up --no-main-battery --lpm` starts a bike on its backup
battery and the host with the sleep cycle. While it runs:

    python3 -m bench power --root ROOT battery off     # remove the main battery
    python3 -m bench power --root ROOT battery on      # restore it (wakes the module)
    python3 -m bench power --root ROOT wake 5          # a wake event from the modem
    python3 -m bench power --root ROOT status          # battery, key line, watchdog

The commands travel over ROOT/run/power.sock; `wake` writes the FIFO directly
when no bench answers there.
"""

import os
import socket
import stat
import threading

WAKE_FIFO = "/tmp/wakemsgid_fifo"
CONTROL_SOCK = "/run/power.sock"

# Kernel nodes of the module that the power manager writes, with their boot values.
POWER_NODES = {
    "/sys/power/wake_lock": "",
    "/sys/power/wake_unlock": "",
    "/sys/power/autosleep": "off",
    "/sys/devices/virtual/android_usb/android0/dusb": "1",
    "/sys/devices/virtual/android_usb/android0/enable": "1",
    "/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode": "0",
    "/sys/bus/platform/drivers/ledctrl/gps_led": "0",
    "/sys/class/gpio/export": "",
}


def create_power_nodes(sandbox):
    for node, value in POWER_NODES.items():
        if not os.path.exists(sandbox.path(node)):
            sandbox.write(node, value)


def write_wake_event(sandbox, event):
    """Writes EVENT as ASCII decimal into the wake FIFO; False when there is no FIFO
    (the service has not started its wake-event monitor) or nobody reads it."""
    path = sandbox.path(WAKE_FIFO)
    try:
        if not stat.S_ISFIFO(os.stat(path).st_mode):
            return False
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        os.write(fd, str(int(event)).encode())
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


class PowerPeer:
    """Glue of `bench up`: the nodes, the board's wake line to the modem, the control socket."""

    def __init__(self, sandbox, printer, lpm=False):
        self.sb = sandbox
        self.printer = printer
        self.host_args = ("--lpm",) if lpm else ()
        self.bike = getattr(sandbox, "bike_bench", None)
        modem = getattr(sandbox, "modem_sim", None)
        if self.bike is not None:
            self.bike.power.waker = modem.wake_event if modem else self._wake_direct
        create_power_nodes(sandbox)
        self._stop = threading.Event()
        self.path = sandbox.path(CONTROL_SOCK)
        if os.path.lexists(self.path):
            os.unlink(self.path)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(4)
        self.server.settimeout(0.2)
        self._thread = threading.Thread(target=self._serve, name="power-control", daemon=True)
        self._thread.start()

    def _wake_direct(self, event):
        return write_wake_event(self.sb, event)

    def command(self, words):
        board = self.bike.power if self.bike is not None else None
        if words[:1] == ["wake"] and len(words) == 2 and words[1].isdigit():
            waker = board.waker if board else self._wake_direct
            return "ok" if waker(int(words[1])) else "no wake FIFO"
        if board is None:
            return "no bike on this bench"
        if words == ["battery", "off"]:
            board.remove_main_battery()
            return "ok"
        if words == ["battery", "on"]:
            board.restore_main_battery()
            return "ok"
        if words == ["status"]:
            wd = board.watchdog
            return "main battery %s, key line %s, bike %s, watchdog %s, %d resets reported" % (
                "present" if board.mcu.main_battery else "absent",
                "held" if board.key.held else "free",
                "on" if self.bike.bike.power_on else "off",
                "on" if wd.enabled else "off", len(wd.expiries))
        return "unknown command: %s" % " ".join(words)

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                try:
                    conn.settimeout(2)
                    words = conn.recv(256).decode("utf-8", "replace").split()
                    answer = self.command(words)
                    self.printer("power", "%s: %s" % (" ".join(words), answer))
                    conn.sendall((answer + "\n").encode())
                except OSError:
                    pass

    def stop(self):
        self._stop.set()
        self.server.close()
        self._thread.join(2)
        if os.path.lexists(self.path):
            os.unlink(self.path)


def attach(sandbox, args, printer):
    return PowerPeer(sandbox, printer, lpm=getattr(args, "lpm", False))


def add_up_args(up):
    up.add_argument("--no-main-battery", action="store_true",
                    help="the bike starts without its main battery (module on its backup battery)")
    up.add_argument("--lpm", action="store_true",
                    help="start the host with the backup-battery sleep cycle (iot-host --lpm)")


def _cmd_power(args):
    words = list(args.words)

    class Root:
        def __init__(self, root):
            self.root = os.path.abspath(root)

        def path(self, device_path):
            return os.path.join(self.root, device_path.lstrip("/"))

    root = Root(args.root)
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(root.path(CONTROL_SOCK))
            s.sendall(" ".join(words).encode())
            print(s.recv(4096).decode("utf-8", "replace").rstrip())
            return 0
    except OSError:
        if words[:1] == ["wake"] and len(words) == 2 and words[1].isdigit():
            ok = write_wake_event(root, int(words[1]))
            print("ok" if ok else "no wake FIFO in %s" % root.root)
            return 0 if ok else 1
        print("no bench answers on %s" % root.path(CONTROL_SOCK))
        return 1


def add_cli(sub):
    p = sub.add_parser("power", help="main battery and wake events of a running bike")
    p.add_argument("--root", required=True, help="device root of the running bench")
    p.add_argument("words", nargs="+", metavar="COMMAND",
                   help="battery on|off, wake N, status")
    p.set_defaults(func=_cmd_power)
