"""A sanitizer report in the service fails the end-to-end test that started it.

The service here is the probe library (tests/e2e/sanitizer_probe.cpp) with one
deliberate fault. An inner pytest run starts it in a sandbox under the report
watch of fixtures_sanitizers.py; the test itself only waits for the host to
end, so only the watch can fail it. Runs in sanitized builds only."""

import os
import subprocess
import sys
import textwrap

import pytest

from bench.sandbox import REPO

INNER = textwrap.dedent("""
    import os, shutil
    from bench.sandbox import Sandbox

    def test_the_probe_runs_as_the_service(tmp_path):
        sb = Sandbox(root=str(tmp_path / "root"))
        try:
            probe = os.path.join(sb.build, "tests", "libsanitizer_probe.so")
            for name in ("libIotSvr.so", "libIotSvrEx.so"):
                shutil.copy(probe, sb.path("/iot/lib/" + name))
            sb.write("/run/probe.txt", os.environ["PROBE"] + "\\n")
            sb.start()
            sb.wait_exit(120)
        finally:
            sb.close()
""")

# the faults each kind of build reports, with a line of the report
KINDS = {
    "address,undefined": [("ub", "runtime error: signed integer overflow"),
                          ("heap", "ERROR: AddressSanitizer: heap-use-after-free")],
    "thread": [("race", "WARNING: ThreadSanitizer: data race")],
}


def test_a_report_of_the_service_fails_the_test(sanitizers, build_dir, tmp_path):
    cases = KINDS.get(sanitizers)
    if not cases:
        pytest.skip("no sanitizer in this build (IOT_SANITIZE=%r)" % sanitizers)
    inner = tmp_path / "inner_probe.py"
    inner.write_text(INNER)
    for kind, report in cases:
        env = dict(os.environ, PROBE=kind, IOT_BUILD_DIR=build_dir, PYTHONPATH=REPO,
                   PYTHONDONTWRITEBYTECODE="1")
        r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                            "-p", "tests.e2e.fixtures_sanitizers",
                            "--basetemp", str(tmp_path / ("inner-" + kind)), str(inner)],
                           cwd=REPO, env=env, capture_output=True, text=True, timeout=600)
        out = r.stdout + r.stderr
        assert r.returncode == 1, (kind, out[-4000:])
        assert "1 passed, 1 error" in out, (kind, out[-4000:])  # failed by the watch alone
        assert "sanitizer reports from processes of this test" in out, (kind, out[-4000:])
        assert report in out, (kind, out[-4000:])
        assert "sanitizer_probe.cpp" in out, (kind, out[-4000:])  # the report names the fault
