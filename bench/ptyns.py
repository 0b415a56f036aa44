"""A private pty namespace for a bench or a test: its own devpts instance on /dev/pts.

A pty's number names a line only inside one devpts instance. The service reopens its lines
by their links at every exchange (the AT port at every command), so a service that outlived
its bench would otherwise write into whichever pty of the machine got that number next:
another bench's modem, a unit test's bike line. In a mount namespace of its own with a new
devpts instance, the bench's ptys (and the links naming them) mean nothing outside, and the
machine's ptys are out of its reach. Needs root (CAP_SYS_ADMIN); otherwise it says so and the
run goes on with the machine's ptys.
"""

import ctypes
import os
import threading

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

_done = None  # None: not tried; "" entered; else the note why not


def _libc():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                           ctypes.c_char_p]
    return libc


def enter():
    """Moves this process into a private mount namespace with a new devpts instance.

    Must be called before any thread starts (a threaded process cannot leave its mount
    namespace). Returns None when entered (or entered before), else a note for the person."""
    global _done
    if _done is not None:
        return _done or None
    if os.environ.get("IOT_SHARED_PTYS") == "1":
        _done = "private ptys off (IOT_SHARED_PTYS=1): this run's lines are the machine's ptys"
        return _done
    if threading.active_count() > 1:
        _done = "private ptys not set up (threads already running): lines are the machine's ptys"
        return _done
    libc = _libc()

    def fail(what):
        e = ctypes.get_errno()
        return "private ptys not available (%s: %s): lines are the machine's ptys" % (
            what, os.strerror(e))

    if libc.unshare(CLONE_NEWNS) != 0:
        _done = fail("unshare" + ("" if os.geteuid() == 0 else ", not root"))
        return _done
    # nothing mounted from here on is seen outside, nor does the machine's /dev/pts change
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        _done = fail("mount --make-rprivate /")
        return _done
    if libc.mount(b"devpts", b"/dev/pts", b"devpts", 0,
                  b"newinstance,ptmxmode=0666,mode=0620") != 0:
        _done = fail("mount devpts")
        return _done
    # /dev/ptmx of the machine opens the instance at /dev/pts beside it (kernel 4.7 and later);
    # bind /dev/pts/ptmx over it so that an older kernel does the same.
    libc.mount(b"/dev/pts/ptmx", b"/dev/ptmx", None, 0x1000, None)  # MS_BIND; best effort
    _done = ""
    return None


def is_private():
    return _done == ""
