"""The phone app on the MCU line against the running service: identity from the
modem, the working and test modes, the report intervals, the text settings and
the server switch with its restart."""

import time

import pytest

pytest.importorskip("bench.app", reason="the bench has no phone app (bench.app)")
from bench.app import PhoneApp  # noqa: E402
from bench.vehicle import codec  # noqa: E402


@pytest.fixture
def app_bike(sandbox, cloud, bike_bench, start_online):
    bench = bike_bench()
    start_online()
    bench.app = PhoneApp(bench.mcu)
    return bench


def test_model_query_is_answered_in_a_ble_package(sandbox, app_bike):
    a = app_bike.app.ask("model")
    assert a is not None
    # 02 04 06 1B F4 06 00 "QBex20" CRC CRC 03, which the app's parser took out of
    # "AT>" 00 05 10 ... 0D 0A
    assert a.raw == bytes.fromhex("0204061bf406005142657832" "30c3be03")
    assert a.value == "QBex20"


def test_identity_and_radio(sandbox, app_bike, imei_modem):
    s = imei_modem.state
    app = app_bike.app
    for name, value in (("imei", s.imei), ("iccid", s.iccid), ("sn", s.serial),
                        ("version", "1.3.0.15"), ("csq", s.csq),
                        ("mcc-mnc", {"mcc": int(s.mcc), "mnc": int(s.mnc)}),
                        ("position", {"longitude": 0.0, "latitude": 0.0}),
                        ("backup-voltage", 3950)):
        a = app.ask(name, timeout=10)
        assert a is not None, name
        assert a.value == value, name


def test_modes_intervals_and_texts(sandbox, app_bike):
    app = app_bike.app
    cases = [
        # (message, value, answer, setting that changes, its value)
        ("test-mode", 1, 0, None, None),          # activated bike: no test mode
        ("working-mode", 0, 0, "WorkingMode", "0"),
        ("test-mode", 1, 1, None, None),
        ("working-mode", 5, 5, "WorkingMode", "1"),
        ("interval-tidy", 7, 7, "TidyDataInterval", "7"),
        ("interval-common", 600, 600, "ReportingInterval", "600"),
        ("interval-battery", 900, 900, "BatteryReportInterval", "900"),
        ("threshold", 300, 300, "LowPowerThreshold", "300"),
        ("order", "ORD-2024-0001", "ORD-2024-0001", "OrderNumber", "ORD-2024-0001"),
        ("bms-model", "BK-77", "BK-77", "BackupBatteryModel", "BK-77"),
    ]
    for name, value, answer, key, stored in cases:
        a = app.ask(name, value)
        assert a is not None, name
        assert a.value == answer, name
        if key:
            assert sandbox.ini().get(key) == stored, name
    assert app.ask("interval-tidy").value == 7
    # an order number over 20 characters is refused: the answer shows the stored one
    a = app.ask("order", "X" * 21)
    assert a is not None and a.value == "ORD-2024-0001"
    assert sandbox.ini().get("OrderNumber") == "ORD-2024-0001"


def test_server_switch_restarts_the_service(sandbox, app_bike):
    app = app_bike.app
    current = app.ask("server")
    assert current is not None and current.value == "127.0.0.1:%s" % sandbox.ini()["MqttPort"]
    assert app.ask("server", current.value).value == current.value  # the same: nothing happens
    assert app.ask("server", "no-port.example").value == "refused"
    assert not [e for e in sandbox.events() if e.get("action") == "reboot"]

    before = sandbox.ini()
    assert before.get("BleAuth") == "0"  # the sample: BLE authorisation off
    a = app.ask("server", "127.0.0.1:18839")
    assert a is not None and a.value == "127.0.0.1:18839"
    assert sandbox.wait_for(lambda: [e for e in sandbox.events() if "reboot" in e.get("action", "")],
                            timeout=10), sandbox.events()
    ini = sandbox.ini()
    assert (ini["MqttHost"], ini["MqttPort"]) == ("127.0.0.1", "18839")
    # a phone leaves the official server, the fallback, as it was
    assert (ini["MqttOfficialHost"], ini["MqttOfficialPort"]) == (before["MqttOfficialHost"],
                                                                  before["MqttOfficialPort"])
    assert sandbox.wait_output(r"service rebooted, starting again", timeout=10)
    assert sandbox.running()
