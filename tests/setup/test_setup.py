"""tools/setup.sh on this machine, as a newcomer runs it: a package it manages is
missing, with the policy file present and absent; an unknown package name.

Safe on a developer machine: the package's archive is fetched first (nothing is
removed that could not be installed again), only that package is removed, and
the fixture installs it again whatever the test did. The policy file is put
back as it was.
"""

import fcntl
import os
import shutil
import subprocess
import tempfile

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP = os.path.join(REPO, "tools", "setup.sh")
POLICY = "/usr/sbin/policy-rc.d"
# a package the set-up installs and that no build step or test uses
PACKAGE = os.environ.get("IOT_SETUP_TEST_PACKAGE", "python3-serial")

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("apt-get"),
                                reason="needs root and apt-get (it removes and installs a package)")

APT = ["apt-get", "-o", "DPkg::Lock::Timeout=300", "-y", "-qq"]
ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


@pytest.fixture(autouse=True)
def one_setup_test_at_a_time():
    """Set-up tests of other work trees on this machine wait for this one."""
    with open("/tmp/iot-setup-test.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def installed(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg], capture_output=True, text=True)
    return r.returncode == 0 and "install ok installed" in r.stdout


def apt(*args):
    return subprocess.run(APT + list(args), capture_output=True, text=True, env=ENV)


def run_setup(packages):
    return subprocess.run(["bash", SETUP], capture_output=True, text=True, timeout=900,
                          env=dict(os.environ, IOT_SETUP_PACKAGES=packages), cwd=REPO)


@pytest.fixture
def removed_package():
    if not installed(PACKAGE):
        pytest.skip("%s is not installed here; the test removes only what it can put back" % PACKAGE)
    # the archive in apt's cache first, so the package can always be installed again
    if apt("install", "--reinstall", "--download-only", PACKAGE).returncode != 0:
        apt("update")
        r = apt("install", "--reinstall", "--download-only", PACKAGE)
        if r.returncode != 0:
            pytest.skip("cannot fetch %s, so it is not removed: %s" % (PACKAGE, r.stderr))
    r = apt("remove", PACKAGE)
    assert r.returncode == 0 and not installed(PACKAGE), r.stderr
    try:
        yield PACKAGE
    finally:
        if not installed(PACKAGE):
            apt("install", "--no-install-recommends", PACKAGE)


@pytest.fixture
def policy_file(request):
    """Puts the policy file in the state the test names and restores it afterwards."""
    want = request.param
    saved = None
    if os.path.lexists(POLICY):
        saved = os.path.join(tempfile.mkdtemp(prefix="iot-setup-test-"), "policy-rc.d")
        shutil.copy2(POLICY, saved)
    try:
        if want == "absent" and saved:
            os.unlink(POLICY)
        if want == "present" and not saved:
            with open(POLICY, "w") as f:
                f.write("#!/bin/sh\n# placed by the set-up test\nexit 101\n")
            os.chmod(POLICY, 0o755)
        with open(POLICY, "rb") if os.path.exists(POLICY) else open(os.devnull, "rb") as f:
            before = f.read() if want == "present" else None
        yield want, before
    finally:
        if saved:
            shutil.copy2(saved, POLICY)
            shutil.rmtree(os.path.dirname(saved), ignore_errors=True)
        elif os.path.lexists(POLICY):
            os.unlink(POLICY)


@pytest.mark.parametrize("policy_file", ["present", "absent"], indirect=True)
def test_missing_package_is_installed(removed_package, policy_file):
    state, before = policy_file
    r = run_setup(removed_package)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert installed(removed_package), out
    assert "setup: installed %s" % removed_package in r.stdout
    if state == "present":
        # a policy file that was there stays, unchanged
        with open(POLICY, "rb") as f:
            assert f.read() == before
    else:
        # the one the script made is gone again
        assert not os.path.lexists(POLICY)
    # a second run has nothing to do and says nothing
    r2 = run_setup(removed_package)
    assert r2.returncode == 0 and r2.stdout == "" and r2.stderr == "", r2


@pytest.mark.parametrize("policy_file", ["present", "absent"], indirect=True)
def test_unknown_package_is_named(policy_file):
    state, before = policy_file
    r = run_setup("cmake iot-no-such-package-x")
    assert r.returncode != 0
    assert "setup: no Debian package named: iot-no-such-package-x" in r.stderr, r.stderr
    assert "cmake" not in r.stderr.split("named:", 1)[1].splitlines()[0]
    assert os.path.lexists(POLICY) == (state == "present")
