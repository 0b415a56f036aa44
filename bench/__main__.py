"""Command line of the bench: `python3 -m bench up` brings a bike up for a person."""

import argparse
import importlib
import signal
import sys
import time

from bench import live, ptyns
from bench.sandbox import Sandbox

# Peers that attach to a sandbox, in start order. Each module offers
# attach(sandbox, args, printer) -> object with stop() (and host_args, options
# for iot-host), and may offer add_cli(subparsers).
PEER_MODULES = ("bench.modem_sim", "bench.bike", "bench.app", "bench.dealer", "bench.cloud",
                "bench.sensors",
                "bench.firmware", "bench.power", "bench.vehicle.dfu_package",
                "bench.soak", "bench.soak_boot", "bench.proxy_run", "bench.fleet")


def load_peers():
    mods = []
    for name in PEER_MODULES:
        try:
            mods.append(importlib.import_module(name))
        except ImportError as e:
            if e.name != name:
                raise
    return mods


def printer(line_name, text):
    stamp = time.strftime("%H:%M:%S")
    sys.stdout.write("%s [%s] %s\n" % (stamp, line_name, text))
    sys.stdout.flush()


class _Stop(Exception):
    """Raised in the main thread by SIGINT, SIGTERM or SIGHUP: the bench ends what it started."""


def _stop_on_signals():
    def stop(sig, _frame):
        # a second signal while everything is being stopped does not cut the stopping short
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        raise _Stop(signal.Signals(sig).name)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)


def cmd_up(args, peers):
    # its own ptys, before any thread starts (bench.ptyns); a note when that is not possible
    note = ptyns.enter()
    _stop_on_signals()
    overrides = dict(kv.split("=", 1) for kv in args.ini)
    sb = Sandbox(root=args.root, ini_overrides=overrides)
    attached = []
    view = None
    try:
        view = live.LiveView(sb, args)  # prints the device root and where the streams go
        printer = view.printer
        if note:
            printer("bench", note)
        for mod in peers:
            if hasattr(mod, "attach"):
                attached.append(mod.attach(sb, args, printer))
        # peers may ask for host options (bench.power: --lpm), and so may the
        # command line (--mcu-update)
        host_args = [x for a in attached for x in getattr(a, "host_args", ())]
        host_args += list(getattr(args, "host_args", None) or ())
        sb.start(extra_args=host_args)
        printer("bench", "iot-host started (pid %d); Ctrl-C stops" % sb.proc.pid)
        view.attached(attached)
        seen = 0
        while True:
            out = sb.output()
            if len(out) > seen:
                view.console(out[seen:])
                seen = len(out)
            view.tick()
            if not sb.running() and args.once:
                break
            time.sleep(0.2)
    except _Stop:
        pass
    except BrokenPipeError:
        pass  # nobody reads the output any more: end as on Ctrl-C
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        # the service first: nothing it does afterwards reaches a peer being stopped
        _quietly(sb.stop)
        for a in reversed(attached):
            _quietly(a.stop)
        if view is not None:
            _quietly(lambda: view.close(keep=args.keep))
        _quietly(lambda: sb.close(keep=args.keep))
    return 0


def _quietly(step):
    """One step of stopping; its failure (a broken output pipe too) does not skip the others."""
    try:
        step()
    except Exception as e:
        try:
            sys.stderr.write("bench: stopping: %s\n" % e)
        except Exception:
            pass


def main(argv=None):
    peers = load_peers()
    ap = argparse.ArgumentParser(prog="python3 -m bench")
    sub = ap.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up", help="bring up a virtual bike and the service")
    up.add_argument("--root", help="device root (default: a new temporary directory)")
    up.add_argument("--ini", action="append", default=[], metavar="KEY=VALUE",
                    help="override a setting of the sample iot.ini")
    up.add_argument("--keep", action="store_true", help="keep the device root afterwards")
    up.add_argument("--once", action="store_true", help="stop when the service ends")
    live.add_up_args(up)
    up.set_defaults(func=lambda a: cmd_up(a, peers))
    for mod in peers:
        if hasattr(mod, "add_cli"):
            mod.add_cli(sub)
        if hasattr(mod, "add_up_args"):
            mod.add_up_args(up)
    args = ap.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
