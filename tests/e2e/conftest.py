"""Fixtures shared by the end-to-end tests: the build and a fresh device sandbox."""

import glob
import os

import pytest

from bench import ptyns
from bench.sandbox import Sandbox, build_dir as _build_dir

_here = os.path.dirname(os.path.abspath(__file__))
# Every fixtures_*.py next to this file is loaded as a plugin.
pytest_plugins = sorted(
    "tests.e2e." + os.path.splitext(os.path.basename(p))[0]
    for p in glob.glob(os.path.join(_here, "fixtures_*.py")))


def pytest_configure(config):
    # Each test process has its own ptys (a devpts instance of its own): no stray process of
    # another test or bench reaches its lines, nor does anything it starts reach theirs.
    note = ptyns.enter()
    if note:
        print("e2e: " + note)


@pytest.fixture(scope="session")
def build_dir():
    d = _build_dir()
    host = os.path.join(d, "host", "iot-host")
    if not os.path.exists(host):
        pytest.fail("iot-host not built in %s (set IOT_BUILD_DIR)" % d)
    return d


@pytest.fixture
def sandbox(build_dir, tmp_path):
    sb = Sandbox(root=str(tmp_path / "root"), build=build_dir)
    yield sb
    sb.close()
