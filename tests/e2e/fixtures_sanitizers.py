"""Sanitizer reports of the processes an end-to-end test starts fail that test.

In a sanitized build (IOT_SANITIZE) every process started during the session (the
service, the host, the bench's helpers) inherits ASAN_OPTIONS / UBSAN_OPTIONS /
TSAN_OPTIONS with a log_path inside the session's temporary folder. The
undefined-behaviour checks of an address,undefined build still write to the
console (that runtime leaves log_path to ASan), so the consoles are read too:
the output of every sandbox this process started and each `run/console.log`
below the temporary folder (`python3 -m bench up` writes the service's console
there). After each test whatever was written since is read; a report fails the
test with its text, and the session's end checks again for processes that
outlived their test. Unsanitized programs ignore the options and print no report.
"""

import glob
import os
import re

import pytest

from bench import sandbox as _sandbox_mod

_OPTIONS = {"ASAN_OPTIONS": "asan", "UBSAN_OPTIONS": "ubsan", "TSAN_OPTIONS": "tsan"}
# The first line of each kind of report (UBSan's is "FILE:LINE:COL: runtime error: ...").
_REPORT = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)"
                     r"|WARNING: ThreadSanitizer|ThreadSanitizer: |:\d+(:\d+)?: runtime error: ")


class _Watch:
    """What was already read of each report file, console file and sandbox."""

    def __init__(self, log_dir, basetemp):
        self.log_dir = log_dir
        self.basetemp = basetemp
        self.offsets = {}  # path or sandbox id -> characters read
        self.sandboxes = []

    def _new_text(self, key, text):
        start = self.offsets.get(key, 0)
        if len(text) < start:  # a new file or console under the same key
            start = 0
        self.offsets[key] = len(text)
        return text[start:]

    def reports(self):
        found = []
        files = glob.glob(os.path.join(self.log_dir, "*"))
        files += glob.glob(os.path.join(self.basetemp, "**", "run", "console.log"), recursive=True)
        for path in sorted(set(files)):
            try:
                with open(path, "r", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            found += self._matches(path, self._new_text(path, text))
        for sb in self.sandboxes:
            found += self._matches("console of the service in " + sb.root,
                                   self._new_text(id(sb), sb.output()))
        return found

    @staticmethod
    def _matches(where, text):
        m = _REPORT.search(text)
        if not m:
            return []
        begin = text.rfind("\n", 0, max(0, m.start() - 200)) + 1
        return ["%s:\n%s" % (where, text[begin:begin + 8000])]


@pytest.fixture(scope="session", autouse=True)
def _sanitizer_watch(tmp_path_factory):
    basetemp = str(tmp_path_factory.getbasetemp())
    log_dir = os.path.join(basetemp, "sanitizer-logs")
    os.makedirs(log_dir, exist_ok=True)
    watch = _Watch(log_dir, basetemp)
    saved = {name: os.environ.get(name) for name in _OPTIONS}
    for name, prefix in _OPTIONS.items():
        opts = [o for o in (saved[name] or "").split(":") if o and not o.startswith("log_path=")]
        opts.append("log_path=" + os.path.join(log_dir, prefix))
        os.environ[name] = ":".join(opts)
    real_start = _sandbox_mod.Sandbox.start

    def start(sb, *args, **kwargs):
        if sb not in watch.sandboxes:
            watch.sandboxes.append(sb)
        return real_start(sb, *args, **kwargs)

    _sandbox_mod.Sandbox.start = start
    yield watch
    _sandbox_mod.Sandbox.start = real_start
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    left = watch.reports()
    if left:
        pytest.fail("sanitizer reports from processes of this session:\n\n" + "\n\n".join(left),
                    pytrace=False)


@pytest.fixture(autouse=True)
def _no_sanitizer_report(_sanitizer_watch):
    yield
    found = _sanitizer_watch.reports()
    if found:
        pytest.fail("sanitizer reports from processes of this test:\n\n" + "\n\n".join(found),
                    pytrace=False)


@pytest.fixture(scope="session")
def sanitizers(build_dir):
    """The build's IOT_SANITIZE value ("" for a plain build)."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("IOT_SANITIZE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""
