"""NV provisioning with the modem simulator: a wrong service-domain item is
corrected and the module reboots once; with good values nothing is written."""

import time


def reboots(sb):
    return [e for e in sb.events() if e.get("action") == "reboot"]


def test_wrong_nv_850_is_corrected_and_reboots_once(sandbox, make_modem):
    sim = make_modem(nv={"850": "0002"})
    sandbox.start()
    assert sandbox.wait_for(lambda: reboots(sandbox), timeout=60), sandbox.output()[-3000:]
    assert sim.state.nv["850"] == "0001"
    assert ("nv", "850", "0001") in sim.writes
    # the host started the service again; now the value is in place
    assert sandbox.wait_output(r"check  NV success, don't need reboot system\.", 60)
    time.sleep(1)
    assert len(reboots(sandbox)) == 1
    assert [w for w in sim.writes if w[0] == "nv"] == [("nv", "850", "0001")]


def test_duplicate_context_is_deleted_and_reboots(sandbox, make_modem):
    sim = make_modem(contexts=[(1, "IP", "ctnet"), (1, "IP", "ctnet"), (2, "IP", "cmnet")])
    sandbox.start()
    assert sandbox.wait_for(lambda: reboots(sandbox), timeout=60)
    assert ("cgdcont_delete", 2, None) in sim.writes
    assert sandbox.wait_output(r"modify NV cgdcont rebooted", 1)


def test_checknv_off_skips_the_reboot_settings(sandbox, make_modem):
    sandbox.set_ini(checknv=0)
    sim = make_modem(nv={"850": "0002"})
    sandbox.start()
    assert sandbox.wait_output(r"check NV Flag zero, don't need check NV\.", 40)
    assert sim.state.nv["850"] == "0002"
    assert not reboots(sandbox)
    # the GPS item, NV burst and context list were still read
    assert "at+nvrw=0,5596" in sim.at_log and "at+cgdcont?" in sim.at_log


def test_nv_items_that_answer_error_are_left_alone(sandbox, make_modem):
    """A modem (echo on, as the real one) that answers ERROR to every NV read:
    the refusal is not a wrong value, so nothing is written and the module is
    not rebooted (before, each start wrote NV 850 three times and rebooted)."""
    sim = make_modem(nv_read_error=True)
    assert sim.state.echo
    sandbox.start()
    assert sandbox.wait_output(r"check  NV success, don't need reboot system\.", 60), \
        sandbox.output()[-3000:]
    time.sleep(1)
    assert not reboots(sandbox)
    assert not [w for w in sim.writes if w[0] in ("nv", "efs")], sim.writes
    # every NV item was asked (and refused); the EFS files were read as usual
    assert sim.at_log.count("at+nvrw=0,850") == 4, sim.at_log
    assert "at+nvrw=0,5596" in sim.at_log
    assert sandbox.running()
    # the hourly log says which settings could not be read
    log = sandbox.log_text()
    for name in ("check_gps_ldm", "check_ps"):
        assert "%s: no readable answer from the modem" % name in log, log[-2000:]
