"""The data link with the modem simulator: identity, APN choice, dial, route and
resolver in the sandbox, the identity file, and recovery from faults."""

import re
import time

from bench.modem_sim import ModemSim

ROUTE = "ip route add default via 10.64.12.34 dev rmnet_data0"


def shell_cmds(sb):
    return [e.get("cmd", "") for e in sb.events() if e.get("action") == "shell"]


def resolver_events(sb):
    return [e for e in sb.events() if e.get("action") == "resolver"]


def wait_route(sb, timeout, count=1):
    return sb.wait_for(lambda: shell_cmds(sb).count(ROUTE) >= count, timeout=timeout)


def wait_dials(sim, n, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(sim.dials) >= n:
            return True
        time.sleep(0.05)
    return len(sim.dials) >= n


def test_bring_up_route_resolver_and_identity_file(sandbox, modem):
    t0 = time.time()
    sandbox.start()
    assert wait_route(sandbox, 10), shell_cmds(sandbox)
    route = [e for e in sandbox.events() if e.get("cmd") == ROUTE][0]
    assert route["ts"] - t0 < 10
    res = sandbox.wait_for(lambda: resolver_events(sandbox), timeout=5)
    assert res and res[0]["lines"] == ["nameserver 10.0.0.53", "nameserver 10.0.0.54"]
    assert res[0]["ts"] - t0 < 10
    assert sandbox.read("/etc/resolv.conf") == "nameserver 10.0.0.53\nnameserver 10.0.0.54\n"

    # the IMSI 46011... selects CTNET with the operator account from the settings
    params = modem.dials[0][1]
    assert params["apn"] == "CTNET"
    assert params["username"] == "ctnet@mycdma.cn"
    assert modem.state.profiles[1]["apn_name"] == "CTNET"
    assert modem.state.profiles[1]["password"] == "vnet.mobi"

    expect = "%s;%s;%s;;" % (modem.state.iccid, modem.state.serial, modem.state.imei)
    assert sandbox.wait_for(lambda: sandbox.read("/iot/conf/sn_list.txt") == expect, timeout=10), \
        sandbox.read("/iot/conf/sn_list.txt")
    assert sandbox.wait_output(r"APPS connect wwan done", 5)
    # the module's IMEI was handed to the service as its identity
    assert sandbox.wait_output(re.escape(modem.state.imei), 5)
    # the APN password is never traced
    sandbox.wait_for(lambda: "csq =" in sandbox.output(), timeout=15)
    for secret in ("vnet.mobi", "ctnet@mycdma.cn"):  # the operator account is never traced
        assert secret not in sandbox.output()
        assert secret not in sandbox.log_text()


def test_unknown_operator_keeps_the_profile_apn(sandbox, make_modem):
    profiles = {i: {"apn_name": "internet" if i == 1 else "", "username": "", "password": "",
                    "pdp_context_number": i, "pdp_type": 0} for i in range(1, 9)}
    sim = make_modem(imsi="310260123456789", mcc="310", mnc="260", profiles=profiles)
    sandbox.start()
    assert wait_dials(sim, 1, 15)
    assert sim.dials[0][1]["apn"] == "internet"
    assert not [w for w in sim.writes if w[0] == "profile"]
    assert wait_route(sandbox, 10)


def test_dropped_call_is_redialled_within_8s(sandbox, modem):
    sandbox.start()
    assert wait_route(sandbox, 15)
    assert sandbox.wait_output(r"APPS connect wwan done", 5)
    time.sleep(2)  # a few supervision passes with data
    n = len(modem.dials)
    t_drop = time.monotonic()
    modem.drop_call()
    assert wait_dials(modem, n + 1, 8), "no new dial within 8 s of the drop"
    assert modem.dials[n][0] - t_drop <= 8
    # connected again: the old default route is replaced
    assert wait_route(sandbox, 10, count=2)
    cmds = shell_cmds(sandbox)
    assert "ip route del default" in cmds[cmds.index(ROUTE) + 1:]
    assert sandbox.wait_output(r"APPS IDLE wwan", 1)


def test_redialled_call_is_routed_via_its_new_address(sandbox, modem):
    """The address is asked of the modem once per call: after a drop the call
    that comes back with another address is routed via the new one."""
    sandbox.start()
    assert wait_route(sandbox, 15)
    time.sleep(3)  # report passes that check the address every second
    with modem.state.lock:
        modem.state.iface = "10.64.77.5"
        modem.state.dns = ("10.0.0.63", "10.0.0.64")
    modem.drop_call()
    new_route = "ip route add default via 10.64.77.5 dev rmnet_data0"
    assert sandbox.wait_for(lambda: new_route in shell_cmds(sandbox), timeout=15), \
        shell_cmds(sandbox)
    assert sandbox.wait_for(
        lambda: any(e["lines"] == ["nameserver 10.0.0.63", "nameserver 10.0.0.64"]
                    for e in resolver_events(sandbox)), timeout=5)


def test_refused_dials_follow_the_ladder(sandbox, modem):
    modem.refuse_dials(2)
    sandbox.start()
    assert wait_dials(modem, 1, 15)
    # re-dials at the ladder points: 4 s without data, then at count 19
    assert wait_dials(modem, 2, 25)
    assert wait_dials(modem, 3, 45)
    d = [t for t, _ in modem.dials]
    # one supervision pass a second: count 3 to count 19 is 16 passes (slower under load)
    assert 12 <= d[2] - d[1] <= 40, d
    assert wait_route(sandbox, 10)
    assert sandbox.wait_output(r"lte:invalid_count 4", 1)


def test_registration_loss_stops_the_call_and_return_redials(sandbox, modem):
    sandbox.start()
    assert wait_route(sandbox, 15)
    n_stops = len(modem.stops)
    modem.lose_registration()
    assert sandbox.wait_for(lambda: len(modem.stops) > n_stops, timeout=5)
    assert sandbox.wait_output(r"state: 2,\treg_cs_ok:0", 5)
    n = len(modem.dials)
    t = time.monotonic()
    modem.restore_registration()
    assert sandbox.wait_output(r"state: 1,\treg_cs_ok:1", 5)
    assert wait_dials(modem, n + 1, 5)
    assert modem.dials[n][0] - t < 6  # a reported registration dials on the next pass
    assert wait_route(sandbox, 10, count=2)


def test_modem_up_after_the_service_registration_loss_still_stops_the_call(sandbox):
    """The modem answers only after the service started (its start-up requests
    all failed): the registration handler is registered once a request succeeds,
    so a loss of registration whose no-net report never comes stops the call."""
    sandbox.start()
    assert sandbox.wait_output(r"get_imsi:0/ failed", 30), sandbox.output()[-3000:]
    sim = ModemSim(sandbox).start()
    try:
        assert wait_route(sandbox, 60), sandbox.output()[-3000:]
        n_stops = len(sim.stops)
        sim.lose_registration(drop_calls=False)
        assert sandbox.wait_for(lambda: len(sim.stops) > n_stops, timeout=10), \
            sandbox.output()[-3000:]
        assert sandbox.wait_output(r"state: 2,\treg_cs_ok:0", 5)
    finally:
        sim.stop()


def test_modem_restart_clients_reopen(sandbox, modem):
    sandbox.start()
    assert wait_route(sandbox, 15)
    n = len(modem.dials)
    modem.restart_modem()
    assert wait_dials(modem, n + 1, 10)
    assert wait_route(sandbox, 10, count=2)
    assert sandbox.running()


def test_no_sim_no_dial_then_the_ladder_dials(sandbox, modem):
    modem.set_sim_present(False)
    sandbox.start()
    assert sandbox.wait_output(r"get_imsi:0/ failed", 20)
    assert sandbox.wait_for(lambda: sandbox.read("/iot/conf/sn_list.txt"), timeout=20)
    assert sandbox.read("/iot/conf/sn_list.txt").startswith(";%s;" % modem.state.serial)
    assert not modem.dials
    modem.set_sim_present(True)
    assert wait_dials(modem, 1, 30)
    assert wait_route(sandbox, 10)


def test_outside_working_mode_the_link_is_not_supervised(sandbox, modem):
    sandbox.set_ini(WorkingMode=10)
    sandbox.start()
    assert wait_route(sandbox, 15)  # the start-up still dials once
    assert not [w for w in modem.writes if w[0] == "profile"], "APN rewritten outside working mode"
    assert sandbox.wait_output(r" waiting activity", 10)
    n = len(modem.dials)
    modem.drop_call()
    time.sleep(8)
    assert len(modem.dials) == n
    # the signal is still refreshed every 11 s
    csq = modem.at_log.count("AT+CSQ")
    assert sandbox.wait_for(lambda: modem.at_log.count("AT+CSQ") > csq, timeout=15)


def test_silent_modem_then_recovery(sandbox, modem):
    sandbox.start()
    assert wait_route(sandbox, 15)
    n = len(modem.dials)
    modem.set_no_answer(True)
    modem.drop_call()
    time.sleep(8)  # the re-dial's requests time out meanwhile
    assert sandbox.running()
    assert len(modem.dials) == n
    modem.set_no_answer(False)
    assert wait_dials(modem, n + 1, 60), "no dial after the modem answered again"
    assert wait_route(sandbox, 15, count=2)


def test_unknown_cell_reaches_the_cloud_as_all_ones(sandbox, cloud, start_online, imei_modem):
    """Without a GNSS fix the tidy record carries the serving cell; when the modem
    has none (not registered on a cell) the cell fields are all ones, not zeros."""
    start_online(TidyDataInterval=3)
    first = cloud.client.wait_for("tidy", timeout=60)
    assert first is not None, sandbox.output()[-3000:]
    assert first.raw[6:10] == (460).to_bytes(4, "little")  # the bench modem's cell
    with imei_modem.state.lock:  # the radio loses its cell; the data call stays up
        imei_modem.state.registered = False
    since = len(cloud.client.messages)
    # the first record after the change may have been built before it: take the second
    later = []
    for _ in range(2):
        m = cloud.client.wait_for("tidy", timeout=30, since=since)
        assert m is not None, sandbox.output()[-3000:]
        later.append(m)
        since = cloud.client.messages.index(m) + 1
    raw = later[-1].raw
    assert raw[0:6] == bytes.fromhex("0101FFFFFFFF"), raw.hex()
    assert raw[6:18] == b"\xff" * 12, raw.hex()  # MCC, MNC, area code, cell id
