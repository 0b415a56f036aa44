"""The virtual bike on the sandbox: MCU/BLE board (HSL2), lock controller with the bus (HSL1)
and the dealer tool on the dealer line (HSL3, bench.dealer).

attach(sandbox, args, printer) creates the three ptys and starts the peers;
`python3 -m bench bike frames` prints frames for hand testing.
"""

from bench.dealer import DealerTool
from bench.vehicle import codec
from bench.vehicle.bootloaders import Bootloaders
from bench.vehicle.mcu_power import BoardPower
from bench.vehicle.model import Bike
from bench.vehicle.pacing import LinePacer
from bench.vehicle.peers import LockController, McuBoard


class BikeBench:
    def __init__(self, sandbox, printer=None, batteries=1, status_interval=1.0, riding=False,
                 pace_baud=0, main_battery=True, **power):
        self.bike = Bike(batteries=batteries)
        self.bike.set_riding(riding)
        self.lock = LockController(sandbox.add_pty("/dev/ttyHSL1"), printer, self.bike,
                                   status_interval=status_interval)
        self.mcu = McuBoard(sandbox.add_pty("/dev/ttyHSL2"), printer)
        self.dealer = DealerTool(sandbox.add_pty("/dev/ttyHSL3"), printer)
        # the bootloaders of the display, motor controller and lock controller
        self.boot = self.lock.bootloaders = Bootloaders(self.lock, printer)
        if pace_baud:  # both board lines at their real speed
            self.lock.pacer, self.mcu.pacer = LinePacer(pace_baud), LinePacer(pace_baud)
        # key line, sleep messages, main battery and watchdog of the board (mcu_power)
        self.power = BoardPower(self.mcu, self.bike, sandbox, printer, main_battery=main_battery,
                                on_switch=self._status_now, **power)

    def _status_now(self):
        if not self.lock.silent:
            self.lock.send_status()

    def start(self):
        self.lock.start()
        self.mcu.start()
        self.dealer.start()
        self.power.start()
        return self

    def stop(self):
        self.power.stop()
        self.dealer.stop()
        self.mcu.stop()
        self.lock.stop()


def attach(sandbox, args, printer):
    batteries = getattr(args, "batteries", 1)
    riding = getattr(args, "riding", False)
    pace = 38400 if getattr(args, "pace", False) else 0
    main_battery = not getattr(args, "no_main_battery", False)
    bench = BikeBench(sandbox, printer, batteries=batteries, riding=riding, pace_baud=pace,
                      main_battery=main_battery).start()
    sandbox.bike_bench = bench  # for the power peer, the phone app and the dealer tool
    return bench


def add_up_args(up):
    up.add_argument("--batteries", type=int, default=1, choices=range(0, 4),
                    help="number of traction batteries on the bike bus (default 1)")
    up.add_argument("--riding", action="store_true", help="the bike is being ridden")
    up.add_argument("--pace", action="store_true",
                    help="pace the two board lines at their 38400 baud (transfers take real time)")


def _cmd_frame(args):
    data = bytes.fromhex(args.data) if args.data else b""
    raw = codec.frame(int(args.target, 16), int(args.source, 16), int(args.id, 16), data)
    print(raw.hex(" "))
    if args.package:
        print(codec.ble_package(raw).hex(" "))
    return 0


def add_cli(sub):
    p = sub.add_parser("frame", help="print a BusFrame (hex arguments)")
    p.add_argument("target")
    p.add_argument("source")
    p.add_argument("id")
    p.add_argument("data", nargs="?", default="")
    p.add_argument("--package", action="store_true", help="also print it wrapped for the app")
    p.set_defaults(func=_cmd_frame)
