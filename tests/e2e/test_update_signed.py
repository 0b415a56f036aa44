"""Signed firmware on every update road: the cloud job for the module library
(target 6), the bus transfer (message 0x0007), a controller HEX job (the lock
controller, target 8) and the BLE package. Keys and signatures come from the
openssl command line (bench.signing); each road runs its table of cases against
one provisioned key with a version floor, and a refusal must send nothing, switch
nothing and log one line naming its reason."""

import os
import subprocess

import pytest

pytest.importorskip("bench.bike", reason="the bench has no virtual bike (bench.bike)")
from bench import signing  # noqa: E402
from bench.firmware import NEXT_LIBRARY, FirmwareServers, next_library  # noqa: E402
from bench.update_node import UpdateNode, image_of  # noqa: E402
from bench.vehicle import dfu_package as dp  # noqa: E402

SLOT_B = "/iot/lib/libIotSvrEx.so"
SELECTOR = "/iot/conf/libiot.ini"
FLOOR = "/iot/conf/update-floor.txt"
NEXT_BANNER = r"IoT Version:RK413\.310T\.v1\.2\.2\.2\.bench-next"


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("keys"))
    good, good_pub = signing.keygen(d, "fleet")
    other, _ = signing.keygen(d, "other")
    return {"good": good, "pub": good_pub, "other": other}


def _file(path):
    with open(path, "rb") as f:
        return f.read()


def _reboots(sandbox):
    return [e for e in sandbox.events() if e.get("action") == "reboot"]


def _changed(data):
    """DATA with one byte changed in its middle."""
    b = bytearray(data)
    b[len(b) // 2] ^= 0x01
    return bytes(b)


def _refusals(sandbox):
    return [line for line in sandbox.log_text().splitlines() if "update refused" in line]


def cases(keys, target, floor):
    """The table: (name, signer, target, version, rollback, change after signing, expected)."""
    return [
        ("unsigned", None, target, floor + 1, False, False, "no signature"),
        ("signed by another key", keys["other"], target, floor + 1, False, False, "wrong key"),
        ("one byte changed after signing", keys["good"], target, floor + 1, False, True,
         "tampered"),
        ("signed for another target", keys["good"], 3, floor + 1, False, False, "other target"),
        ("older version", keys["good"], target, floor - 1, False, False, "older than installed"),
        ("older version marked as a rollback", keys["good"], target, floor - 2, True, False, None),
    ]


def _expect_one_refusal(sandbox, before, reason, what):
    """Exactly one new refusal line, naming REASON."""
    assert sandbox.wait_for(lambda: len(_refusals(sandbox)) > before, 10), \
        (what, sandbox.log_text()[-3000:])
    new = _refusals(sandbox)[before:]
    assert len(new) == 1 and ("): %s" % reason) in new[0], (what, new)


# ---- cloud road, target 6 ---------------------------------------------------------------

def _ota(cloud, sandbox, url, target=6, timeout=120):
    since = cloud.client.mark()
    req_id = cloud.client.send_ota(target, url)
    r = cloud.client.wait_for("ota_response", lambda m: m.req_id == req_id, timeout, since)
    assert r is not None, sandbox.output()[-3000:]
    return r.fields["result"]


@pytest.fixture
def servers(sandbox):
    s = FirmwareServers(sandbox.path("/run/firmware"))
    yield s
    s.stop()


def test_cloud_library_job_table(sandbox, cloud, start_online, servers, keys):
    library = _file(next_library(sandbox.build))
    signing.provision(sandbox, keys["pub"])
    sandbox.write(FLOOR, "6=10\n")
    start_online()
    slot_b = _file(sandbox.path(SLOT_B))
    for i, (what, signer, target, version, rollback, change, reason) in \
            enumerate(cases(keys, 6, 10)):
        name = "lib-%d.so" % i
        servers.add(name, _changed(library) if change else library)
        if signer:
            servers.add(name + ".sig", signing.sign(signer, library, target, version, rollback))
        before = len(_refusals(sandbox))
        result = _ota(cloud, sandbox, servers.nginx.url(name))
        if reason:
            assert result == 0, what
            _expect_one_refusal(sandbox, before, reason, what)
            assert sandbox.read(SELECTOR) is None, what
            assert _file(sandbox.path(SLOT_B)) == slot_b, what
            assert not _reboots(sandbox), what
            if not signer:
                # nothing but the signature was asked for
                assert not [r for r in servers.nginx.requests() if (" /%s " % name) in r], what
        else:
            # the rollback: installed byte for byte, the floor stays where it was
            assert result == 1, (what, sandbox.output()[-3000:])
            assert sandbox.read(SELECTOR) == SLOT_B
            assert _file(sandbox.path(SLOT_B)) == library
            assert sandbox.read(FLOOR) == "6=10\n"
            assert sandbox.wait_for(lambda: _reboots(sandbox), 15)


def test_cloud_library_job_signed_and_good_raises_the_floor(sandbox, cloud, start_online, servers,
                                                            keys):
    library = _file(next_library(sandbox.build))
    signing.provision(sandbox, keys["pub"])
    sandbox.write(FLOOR, "6=10\n8=3\n")
    start_online()
    servers.add(NEXT_LIBRARY, library)
    servers.add(NEXT_LIBRARY + ".sig", signing.sign(keys["good"], library, 6, 11))
    assert _ota(cloud, sandbox, servers.nginx.url(NEXT_LIBRARY)) == 1
    assert sandbox.read(SELECTOR) == SLOT_B
    assert _file(sandbox.path(SLOT_B)) == library
    assert sandbox.read(FLOOR) == "6=11\n8=3\n"
    assert sandbox.wait_output(NEXT_BANNER, 60), sandbox.output()[-3000:]
    assert not _refusals(sandbox)


def test_cloud_library_refusal_leaves_a_waiting_install_selected(sandbox, cloud, start_online,
                                                                  servers, keys):
    """An install waiting for its restart (the selector names slot B, slot A runs): a job whose
    signature fails after its download leaves the selector naming slot B, and slot B whole."""
    library = _file(next_library(sandbox.build))
    signing.provision(sandbox, keys["pub"])
    sandbox.write(FLOOR, "6=10\n")
    start_online()
    sandbox.write(SELECTOR, SLOT_B)
    slot_b = _file(sandbox.path(SLOT_B))
    table = [("signed by another key", keys["other"], 6, 11, False, "wrong key"),
             ("one byte changed after signing", keys["good"], 6, 11, True, "tampered"),
             ("signed for another target", keys["good"], 8, 11, False, "other target"),
             ("older version", keys["good"], 6, 9, False, "older than installed")]
    for i, (what, signer, target, version, change, reason) in enumerate(table):
        name = "waiting-%d.so" % i
        servers.add(name, _changed(library) if change else library)
        servers.add(name + ".sig", signing.sign(signer, library, target, version))
        before = len(_refusals(sandbox))
        assert _ota(cloud, sandbox, servers.nginx.url(name)) == 0, what
        _expect_one_refusal(sandbox, before, reason, what)
        assert sandbox.read(SELECTOR) == SLOT_B, what
        assert _file(sandbox.path(SLOT_B)) == slot_b, what
        assert not _reboots(sandbox), what


def test_cloud_library_job_retries_a_signature_fetch_that_failed(sandbox, cloud, start_online,
                                                                 servers, keys):
    """The .sig request meets a broken answer once (the fault server's seeded actions: the first
    request fails, the next two are answered whole): the job tries again like an image download
    and installs the good signed library."""
    from bench.firmware import seeded_action
    seed = next(s for s in range(1, 1000)
                if seeded_action(s, 0)[0] in ("cut", "error", "garbage")
                and [seeded_action(s, n)[0] for n in (1, 2)] == ["ok", "ok"])
    print("seed %d: .sig request 0 %s" % (seed, seeded_action(seed, 0)[0]))
    library = _file(next_library(sandbox.build))
    signing.provision(sandbox, keys["pub"])
    start_online()
    servers.add(NEXT_LIBRARY, library)
    servers.add(NEXT_LIBRARY + ".sig", signing.sign(keys["good"], library, 6, 11))
    assert _ota(cloud, sandbox, servers.faults.seeded_url(seed, NEXT_LIBRARY)) == 1, \
        (seed, sandbox.log_text()[-2000:])
    assert _file(sandbox.path(SLOT_B)) == library
    assert sandbox.read(SELECTOR) == SLOT_B
    assert not _refusals(sandbox)


# ---- bus road, message 0x0007 -----------------------------------------------------------

def _small_library(sandbox):
    out = sandbox.path("/run/fake-stripped.so")
    src = os.path.join(sandbox.build, "tests", "libfake_service.so")
    subprocess.run(["strip", "--strip-unneeded", "-o", out, src], check=True)
    return _file(out)


def test_bus_transfer_table(sandbox, bike, keys):
    library = _small_library(sandbox)
    signing.provision(sandbox, keys["pub"])
    sandbox.write(FLOOR, "6=10\n")
    slot_b = _file(sandbox.path(SLOT_B))
    node = UpdateNode(bike.lock)
    for what, signer, target, version, rollback, change, reason in cases(keys, 6, 10):
        image = library
        if signer:
            image = library + signing.sign(signer, library, target, version, rollback)
        if change:
            image = _changed(library) + image[len(library):]
        before = len(_refusals(sandbox))
        status = node.transfer(image_of(image))  # the CRC covers library and block
        if reason:
            assert status == 8, what
            _expect_one_refusal(sandbox, before, reason, what)
            assert sandbox.read(SELECTOR) is None, what
            assert _file(sandbox.path(SLOT_B)) == slot_b, what
        else:
            assert status == 2, (what, sandbox.output()[-2000:])
            # the library alone is installed, without its signature block
            assert _file(sandbox.path(SLOT_B)) == library
            assert sandbox.read(SELECTOR) == SLOT_B
            assert sandbox.read(FLOOR) == "6=10\n"
    # signed and good, newer: installed, and the floor rises
    block = signing.sign(keys["good"], library, 6, 12)
    assert node.transfer(image_of(library + block)) == 2
    assert _file(sandbox.path(SLOT_B)) == library
    assert sandbox.read(FLOOR) == "6=12\n"
    # no key provisioned: as without signatures, the image is installed as it came
    os.remove(sandbox.path(signing.KEY_DEVICE_PATH))
    other = _changed(library[:-64]) + library[-64:]
    assert node.transfer(image_of(other)) == 2
    assert _file(sandbox.path(SLOT_B)) == other
    assert not _reboots(sandbox)
    assert sandbox.running()


# ---- controller HEX road: the lock controller, target 8 ----------------------------------

def test_lock_controller_job_table(sandbox, cloud, bike_bench, start_online, servers, keys):
    from bench.vehicle.bootloaders import factory_flash
    from bench.vehicle.images import TestImage

    bench = bike_bench()
    signing.provision(sandbox, keys["pub"])
    sandbox.write(FLOOR, "8=10\n")
    start_online()
    dev = bench.boot.device("gd32")
    table = cases(keys, 8, 10) + [
        ("signed and good", keys["good"], 8, 11, False, False, None),
        ("no key provisioned", None, 8, 0, False, False, None),
    ]
    for i, (what, signer, target, version, rollback, change, reason) in enumerate(table):
        if what == "no key provisioned":
            os.remove(sandbox.path(signing.KEY_DEVICE_PATH))
        image = TestImage.random("gd32", size=8192, seed=i + 1)
        hex_text = image.hex_text().encode()
        name = "gd32-%d.hex" % i
        servers.add(name, _changed(hex_text) if change else hex_text)
        if signer:
            servers.add(name + ".sig", signing.sign(signer, hex_text, target, version, rollback))
        dev.reset()
        before = len(_refusals(sandbox))
        result = _ota(cloud, sandbox, servers.nginx.url(name), target=8, timeout=240)
        if reason:
            assert result == 0, what
            _expect_one_refusal(sandbox, before, reason, what)
            assert dev.commands == [], (what, dev.commands[:5])   # nothing reached the device
            assert bytes(dev.flash) == bytes(factory_flash(dev.variant)), what
            assert sandbox.read(FLOOR) == "8=10\n", what
        else:
            assert result == 1, (what, sandbox.output()[-3000:])
            assert sandbox.wait_for(lambda: dev.running() == "app", 5), what
            assert bytes(dev.flash) == image.flash, what
            floor = "8=10\n" if rollback else "8=11\n"  # no key: the floor stays
            assert sandbox.read(FLOOR) == floor, what
        assert not os.path.exists(sandbox.path("/iot/conf/GD32.hex")), what
    assert sandbox.running()


# ---- BLE package ------------------------------------------------------------------------

PACKAGE = "/iot/conf/ble_dfu.zip"


def _boot_carets(ub):
    """The version requests and switches to the bootloader the board received."""
    return [c for c in ub.mcu.carets() if c.cmd in (0x20, 0x54)]


def test_ble_package_table(update_bike, keys):
    ub = update_bike
    sb = ub.sb
    table = cases(keys, 7, 10) + [
        ("signed and good", keys["good"], 7, 11, False, False, None),
        ("no key provisioned", None, 7, 0, False, False, None),
    ]
    for i, (what, signer, target, version, rollback, change, reason) in enumerate(table):
        app = dp.Image("application", dp.firmware(3000, i + 1), name="ble_app")
        path = ub.package([app])
        package = _file(path)
        if what == "no key provisioned":
            os.remove(sb.path(signing.KEY_DEVICE_PATH))
        else:
            signing.provision(sb, keys["pub"])
        if os.path.exists(path + ".sig"):
            os.remove(path + ".sig")
        if signer:
            with open(path + ".sig", "wb") as f:
                f.write(signing.sign(signer, package, target, version, rollback))
        if change:
            with open(path, "wb") as f:
                f.write(package[:-30] + bytes([package[-30] ^ 1]) + package[-29:])
        if i == 0:
            sb.write(FLOOR, "7=10\n")
        ub.target.images.clear()
        carets = len(_boot_carets(ub))
        before = len(_refusals(sb))
        start = len(sb.output())
        sb.start(extra_args=["--mcu-update", "ttyHSL2", PACKAGE])
        m = sb.wait_output(r"uart_mcu_update returned (-?\d+)", timeout=240, start=start)
        assert m, "no update result:\n" + sb.output()[-4000:]
        result = int(m.group(1))
        if reason:
            assert result != 0, what
            _expect_one_refusal(sb, before, reason, what)
            assert len(_boot_carets(ub)) == carets, what  # the board was not asked to switch
            assert ub.target.images == [], what
        else:
            assert result == 0, (what, sb.output()[-3000:])
            assert [img.data for img in ub.target.images] == [app.data], what
        floor = "7=11\n" if what in ("signed and good", "no key provisioned") else "7=10\n"
        assert sb.read(FLOOR) == floor, what
        sb.stop()


# ---- seeded: a misbehaving server under signed lock-controller jobs ---------------------

def _seeds():
    one = os.environ.get("IOT_SIGNED_SEED")
    if one:
        return [int(one)]
    # the default short set holds good signatures that install and others that do not
    base = int(os.environ.get("IOT_SIGNED_SEED_BASE", "25"))
    return list(range(base, base + int(os.environ.get("IOT_SIGNED_SEEDS", "6"))))


def test_seeded_signed_jobs_against_a_misbehaving_server(sandbox, cloud, bike_bench, start_online,
                                                         servers, keys):
    """Per seed a case of the table (seeded) is served by the fault server, image and .sig
    alike misbehaving as the seed says. Invariants: result 1 only for a good signature, with
    the flash the signed image; result 0 with nothing sent to the device."""
    import random

    from bench.vehicle.bootloaders import factory_flash
    from bench.vehicle.images import TestImage

    bench = bike_bench()
    signing.provision(sandbox, keys["pub"])
    sandbox.write(FLOOR, "8=10\n")
    start_online()
    dev = bench.boot.device("gd32")
    kinds = ["good", "good", "other key", "tampered", "older"]
    seen = {}
    for seed in _seeds():
        what = ("seed %d; repeat: IOT_SIGNED_SEED=%d ctest --test-dir build -R "
                "e2e.update_signed.seeded --output-on-failure" % (seed, seed))
        kind = random.Random("kind/%d" % seed).choice(kinds)
        image = TestImage.random("gd32", size=8192, seed=1000 + seed)
        hex_text = image.hex_text().encode()
        name = "s-%d.hex" % seed
        servers.add(name, _changed(hex_text) if kind == "tampered" else hex_text)
        signer = keys["other"] if kind == "other key" else keys["good"]
        version = 5 if kind == "older" else 10 + seed
        servers.add(name + ".sig", signing.sign(signer, hex_text, 8, version))
        floor_before = sandbox.read(FLOOR)
        dev.reset()
        result = _ota(cloud, sandbox, servers.faults.seeded_url(seed, name), target=8, timeout=240)
        actions = [a for _, _, a, _ in servers.faults.served_for(seed)]
        if result == 1:
            assert kind == "good", (kind, actions, what)
            assert sandbox.wait_for(lambda: dev.running() == "app", 5), what
            assert bytes(dev.flash) == image.flash, what
            assert sandbox.read(FLOOR) == "8=%d\n" % version, what
        else:
            assert result == 0, what
            assert dev.commands == [], (kind, actions, what)
            assert bytes(dev.flash) == bytes(factory_flash(dev.variant)), what
            assert sandbox.read(FLOOR) == floor_before, what
        assert not os.path.exists(sandbox.path("/iot/conf/GD32.hex")), what
        seen.setdefault((kind, result), []).append(seed)
        print("seed %d: %s -> result %d after %s" % (seed, kind, result, actions))
    print("seeds by case and result: %s" % seen)
    assert sandbox.running()


def test_the_readme_recipe_makes_the_benchs_block(tmp_path, keys):
    """The fleet commands of the README (openssl and a header line) give the very block the
    bench's signer makes (Ed25519 is deterministic), and the CLI of the bench writes it."""
    d = str(tmp_path)
    image = os.path.join(d, "lib.so")
    with open(image, "wb") as f:
        f.write(bytes(range(256)) * 50)
    recipe = (
        "python3 -c 'import struct,sys,os; n=os.path.getsize(sys.argv[1]); "
        "sys.stdout.buffer.write(b\"IOTS\"+struct.pack(\"<BBBBII\",1,6,0,0,12,n))' lib.so > head && "
        "cat head lib.so > msg && openssl pkeyutl -sign -inkey %s -rawin -in msg -out sig && "
        "openssl pkey -in %s -pubout -outform DER | tail -c 32 | openssl dgst -sha256 -binary "
        "| head -c 8 > keyid && cat head keyid sig > lib.so.sig" % (keys["good"], keys["good"]))
    subprocess.run(["sh", "-c", recipe], cwd=d, check=True)
    block = _file(image + ".sig")
    assert len(block) == 88
    assert block == signing.sign(keys["good"], _file(image), 6, 12)
    assert signing.verify_cli(keys["pub"], _file(image), block)
    out = os.path.join(d, "cli.sig")
    subprocess.run(["/usr/bin/python3", "-m", "bench", "firmware", "sign", "--key", keys["good"],
                    "--target", "module", "--version", "12", "--out", out, image], check=True,
                   cwd=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                   stdout=subprocess.DEVNULL)
    assert _file(out) == block
