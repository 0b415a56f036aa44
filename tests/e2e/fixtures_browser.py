"""A real browser for the web console tests: headless Chromium driven by Selenium
through chromedriver (Debian chromium, chromium-driver, python3-selenium).

Chromium is found on PATH (chromium, chromium-browser) or named by IOT_CHROMIUM,
chromedriver likewise (IOT_CHROMEDRIVER). Each browser gets a fresh profile and
no background traffic (it still asked the resolver for its update server with
every switch below but the resolver rules): nothing it does leaves the machine.
"""

import os
import shutil

import pytest

CHROMIUM_FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-extensions", "--no-default-browser-check",
                  "--disable-dev-shm-usage", "--window-size=1400,1200",
                  # no name is looked up: its own update checks stay inside the machine too
                  "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1")


def _find(env, names, extra=()):
    if os.environ.get(env):
        return os.environ[env]
    for n in names:
        p = shutil.which(n)
        if p:
            return p
    return next((p for p in extra if os.path.exists(p)), None)


def start_browser(workdir):
    """A Chromium with its profile and driver log in WORKDIR."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.fail("python3-selenium is not installed (bash tools/setup.sh installs it)")
    chromium = _find("IOT_CHROMIUM", ("chromium", "chromium-browser"))
    driver = _find("IOT_CHROMEDRIVER", ("chromedriver",), ("/usr/lib/chromium/chromedriver",))
    if not chromium or not driver:
        pytest.fail("chromium or chromedriver not found (bash tools/setup.sh installs "
                    "chromium and chromium-driver; IOT_CHROMIUM, IOT_CHROMEDRIVER name others)")
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for flag in CHROMIUM_FLAGS:
        opts.add_argument(flag)
    opts.add_argument("--user-data-dir=" + os.path.join(str(workdir), "profile"))
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    service = Service(driver, log_path=os.path.join(str(workdir), "chromedriver.log"))
    b = webdriver.Chrome(service=service, options=opts)
    b.set_page_load_timeout(60)
    return b


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    b = start_browser(tmp_path_factory.mktemp("chromium"))
    yield b
    b.quit()
