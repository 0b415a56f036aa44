"""The modem simulator: one modem state behind two faces.

* the QMI / DSI stand-in socket ROOT/run/modem.sock (newline-delimited JSON,
  see platform/modem/PROTOCOL.md), and
* the AT responder on the pty linked at ROOT/dev/smd7 (echo, then answer).

Fault injection for tests: lose_registration / restore_registration,
drop_call, refuse_dials(n), set_sim_present, restart_modem, set_no_answer.
Written from the documented interfaces only; it shares no code with the service.
"""

import json
import os
import re
import socket
import threading
import time

UE_USAGE = "/nv/item_files/modem/mmode/ue_usage_setting"
IMS_ENABLE = "/nv/item_files/ims/IMS_enable"

# QMI message ids.
DMS_SERIALS, DMS_SW_VERSION = 0x25, 0x51
UIM_READ_TRANSPARENT, UIM_SET_PIN_PROT, UIM_VERIFY_PIN = 0x20, 0x25, 0x26
UIM_UNBLOCK_PIN, UIM_CHANGE_PIN, UIM_CARD_STATUS = 0x27, 0x28, 0x2F
NAS_SIGNAL, NAS_SERVING, NAS_CELL_LOC, NAS_SYS_INFO = 0x20, 0x24, 0x43, 0x4D
WDS_CREATE, WDS_MODIFY, WDS_DELETE, WDS_GET = 0x27, 0x28, 0x29, 0x2B

# DSI events.
EVT_NET_IS_CONN, EVT_NET_NO_NET = 1, 2

try:  # the GNSS receiver behind the LOC requests
    from bench.gnss import GnssFeed
except ImportError:
    GnssFeed = None

# Radio technology names of +PSRAT by RAT key.
PSRAT_NAMES = {"lte": "FDD LTE", "tdd": "TDD LTE", "wcdma": "WCDMA", "gsm": "GSM",
               "none": "NONE"}


def _bcd_swapped(digits, pad_f=True):
    """Digits packed two per byte, low nibble first (card file order)."""
    if len(digits) % 2:
        digits += "F" if pad_f else "0"
    out = bytearray()
    for i in range(0, len(digits), 2):
        out.append(int(digits[i + 1], 16) << 4 | int(digits[i], 16))
    return bytes(out)


def iccid_file(iccid):
    return _bcd_swapped(iccid)


def imsi_file(imsi):
    """EF-IMSI: length byte, then the first digit in the high nibble of byte 1
    (low nibble: parity / type 9), then the remaining digits low nibble first."""
    body = bytearray([int(imsi[0]) << 4 | (0x9 if len(imsi) % 2 else 0x1)])
    body += _bcd_swapped(imsi[1:])
    return bytes([len(body)]) + bytes(body) + b"\xff" * (8 - len(body))


def plmn_bytes(mcc, mnc):
    d = mcc + (mnc if len(mnc) == 3 else mnc + "F")
    # byte0: mcc2 mcc1, byte1: mnc3 mcc3, byte2: mnc2 mnc1 (high, low nibbles)
    b0 = int(d[1], 16) << 4 | int(d[0], 16)
    b1 = int(d[5], 16) << 4 | int(d[2], 16)
    b2 = int(d[4], 16) << 4 | int(d[3], 16)
    return bytes([b0, b1, b2])


class ModemState:
    """Everything the simulated modem knows. Tests may change fields directly
    (under .lock) or through the fault methods of ModemSim."""

    def __init__(self, **kw):
        self.lock = threading.RLock()
        self.imei = kw.get("imei", "861234567890123")
        self.esn = kw.get("esn", "80A1B2C3")
        self.meid = kw.get("meid", "A1000012345678")
        self.sw_version = kw.get("sw_version", "MPSS.JO.2.0.2.c1-00042")
        self.model = kw.get("model", "RK413")
        self.manufacturer = kw.get("manufacturer", "BenchModem")
        self.hw_version = kw.get("hw_version", "V1.0")
        self.serial = kw.get("serial", "RK41E3100012345")
        self.number = kw.get("number", "13800000000")
        self.sim_present = kw.get("sim_present", True)
        self.pin_state = kw.get("pin_state", 3)  # 3 PIN disabled
        self.pin = kw.get("pin", "1234")
        self.pin_retries = kw.get("pin_retries", 3)
        self.puk_retries = kw.get("puk_retries", 10)
        self.iccid = kw.get("iccid", "89860321045710123456")
        self.imsi = kw.get("imsi", "460110123456789")
        self.registered = kw.get("registered", True)
        self.roaming = kw.get("roaming", False)
        self.rat = kw.get("rat", "lte")
        self.mcc = kw.get("mcc", "460")
        self.mnc = kw.get("mnc", "11")
        self.operator = kw.get("operator", "CHN-CT")
        self.rsrp = kw.get("rsrp", -95)
        self.sig_strength = kw.get("sig_strength", -70)
        self.error_rate = kw.get("error_rate", 0)
        self.csq = kw.get("csq", 23)
        self.tac = kw.get("tac", 0x2A1B)
        self.cell_id = kw.get("cell_id", 301)
        self.neighbours = kw.get("neighbours", [{"pci": 302, "rsrp": -1055},
                                                {"pci": 303, "rsrp": -1054}])
        # the eight WDS profiles: index -> settings (None: missing)
        self.profiles = kw.get("profiles") or {
            i: {"apn_name": "", "username": "", "password": "", "pdp_context_number": i,
                "pdp_type": 0} for i in range(1, 9)}
        self.flight_mode = False
        self.iface = kw.get("iface", "10.64.12.34")
        self.gateway = kw.get("gateway", "10.64.12.1")
        self.dns = kw.get("dns", ("10.0.0.53", "10.0.0.54"))
        self.device_name = kw.get("device_name", "rmnet_data0")
        self.connect_delay = kw.get("connect_delay", 0.3)
        self.nv = dict({"850": "0001", "5596": "0000"}, **kw.get("nv", {}))
        self.efs = dict({UE_USAGE: "01", IMS_ENABLE: "00"}, **kw.get("efs", {}))
        self.nvburs = kw.get("nvburs", 0)
        self.nv_read_error = kw.get("nv_read_error", False)  # every NV read answers ERROR
        self.contexts = list(kw.get("contexts", [(1, "IP", "ctnet")]))
        self.echo = kw.get("echo", True)
        self.simlock = kw.get("simlock", "UNLOCK")


class _Conn:
    def __init__(self, sock):
        self.sock = sock
        self.wlock = threading.Lock()
        self.clients = {}  # client id -> service
        self.calls = {}    # call id -> {"state": ..., "params": {...}}
        self.alive = True

    def send(self, obj):
        self.send_many([obj])

    def send_many(self, objs):
        """Several messages in one write (a receiver's burst arrives together)."""
        data = "".join(json.dumps(o, separators=(",", ":")) + "\n" for o in objs).encode()
        with self.wlock:
            try:
                self.sock.sendall(data)
            except OSError:
                self.alive = False


class ModemSim:
    def __init__(self, sandbox, printer=None, **state):
        self.sb = sandbox
        self.state = ModemState(**state)
        self.printer = printer or (lambda line, text: None)
        self.conns = []
        self.next_client = 1
        self.refuse = 0
        self.no_answer = False
        self.at_silent = False
        self.qmi_answered = 0  # QMI requests answered (the service uses the modem)
        self.dials = []        # (monotonic time, params without the password)
        self.stops = []        # monotonic times
        self.at_log = []       # AT commands seen, in order
        self.writes = []       # (kind, key, value) NV / EFS / profile writes
        self._stop = threading.Event()
        self._threads = []
        self.sock_path = sandbox.path("/run/modem.sock")
        self.server = None
        self.at_line = None
        self.gnss = GnssFeed(self.printer) if GnssFeed else None

    # -- life cycle ----------------------------------------------------------
    def start(self):
        self._listen()
        self.at_line = self.sb.add_pty("/dev/smd7")
        t = threading.Thread(target=self._at_loop, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def _listen(self):
        if os.path.lexists(self.sock_path):
            os.unlink(self.sock_path)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(self.sock_path)
        server.listen(8)
        server.settimeout(0.2)
        self.server = server
        t = threading.Thread(target=self._accept_loop, args=(server,), daemon=True)
        t.start()
        self._threads.append(t)

    def stop(self):
        self._stop.set()
        for c in list(self.conns):
            try:
                c.sock.close()
            except OSError:
                pass
        if self.server:
            self.server.close()
        for t in self._threads:
            t.join(2)
        if os.path.lexists(self.sock_path):
            os.unlink(self.sock_path)
        if self.gnss:
            self.gnss.stop()

    def log(self, text):
        self.printer("modem", text)

    # -- faults --------------------------------------------------------------
    def lose_registration(self, state=2, drop_calls=True):
        """The network is lost; DROP_CALLS False: the data calls are not ended
        with it (the network's no-net report comes late or never)."""
        with self.state.lock:
            self.state.registered = False
        self._reg_indication(state)
        if drop_calls:
            self._drop_all_calls()

    def restore_registration(self):
        with self.state.lock:
            self.state.registered = True
        self._reg_indication(5 if self.state.roaming else 1)

    def drop_call(self):
        """The network ends every data call (no net)."""
        self._drop_all_calls()

    def refuse_dials(self, n):
        with self.state.lock:
            self.refuse = n

    def set_sim_present(self, present):
        with self.state.lock:
            self.state.sim_present = present

    def set_no_answer(self, on):
        self.no_answer = on

    def restart_modem(self, down_s=1.0):
        """Modem subsystem restart: every service goes down, calls drop, clients die."""
        self._drop_all_calls()
        for c in list(self.conns):
            svcs = set(c.clients.values())
            c.clients.clear()
            for svc in sorted(svcs | {"dms", "uim", "nas", "wds"}):
                c.send({"ind": "svc_down", "svc": svc})

        def back():
            for c in list(self.conns):
                for svc in ("dms", "uim", "nas", "wds"):
                    c.send({"ind": "svc_up", "svc": svc})
        threading.Timer(down_s, back).start()

    def restart_simulator(self, down_s=3.0):
        """The simulator itself restarts: its socket and every connection on it go away
        (clients, calls, GNSS sessions); after DOWN_S seconds it serves again with the
        same modem state."""
        server, self.server = self.server, None
        if server:
            server.close()
        if os.path.lexists(self.sock_path):
            os.unlink(self.sock_path)
        for c in list(self.conns):
            c.alive = False
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.log("simulator restarting (%.1f s down)" % down_s)

        def back():
            if not self._stop.is_set():
                self._listen()
                self.log("simulator serving again")
        threading.Timer(down_s, back).start()

    def set_at_silent(self, on):
        """The AT port stops answering (the socket face still does)."""
        self.at_silent = on

    def wake_event(self, event):
        """The modem's power manager writes a wake event (1..6, or any id) into the
        wake FIFO, as ASCII decimal. False when no reader has made the FIFO yet."""
        from bench.power import write_wake_event
        ok = write_wake_event(self.sb, event)
        self.log("wake event %s %s" % (event, "written" if ok else "not written: no wake FIFO"))
        return ok

    def dials_since(self, t0):
        return [d for d in self.dials if d[0] >= t0]

    def calls_connected(self):
        return sum(1 for c in list(self.conns) for call in list(c.calls.values())
                   if call["state"] == "connected")

    # -- socket face -----------------------------------------------------------
    def _accept_loop(self, server):
        while not self._stop.is_set():
            try:
                s, _ = server.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            c = _Conn(s)
            self.conns.append(c)
            t = threading.Thread(target=self._conn_loop, args=(c,), daemon=True)
            t.start()

    def _conn_loop(self, c):
        buf = b""
        c.sock.settimeout(0.5)
        while not self._stop.is_set() and c.alive:
            try:
                chunk = c.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                try:
                    msg = json.loads(line.decode("utf-8", "replace"))
                except ValueError:
                    continue
                if self.no_answer:
                    continue
                try:
                    ans = self._handle(c, msg)
                except Exception as e:  # a simulator bug must not kill the link
                    self.log("handler error: %r" % e)
                    ans = {"err": -4}
                if ans is not None:
                    ans["id"] = msg.get("id")
                    c.send(ans)
        c.alive = False
        if self.gnss:
            self.gnss.connection_closed(c)
        if c in self.conns:
            self.conns.remove(c)
        try:
            c.sock.close()
        except OSError:
            pass

    def _handle(self, c, m):
        op = m.get("op")
        if isinstance(op, str) and op.startswith("loc_"):
            return self.gnss.handle(c, m) if self.gnss else {"err": -4}
        if op == "client_init":
            with self.state.lock:
                cid = self.next_client
                self.next_client += 1
            c.clients[cid] = m.get("svc")
            return {"client": cid}
        if op == "client_release":
            c.clients.pop(m.get("client"), None)
            return {}
        if op == "qmi":
            svc = c.clients.get(m.get("client"))
            if svc is None or svc != m.get("svc"):
                return {"err": -2}
            resp = self._qmi(svc, m.get("msg"), m.get("req") or {})
            self.qmi_answered += 1
            self.log("qmi %s 0x%02X -> result %d" % (svc, m.get("msg", 0), resp.get("result", 0)))
            return {"resp": resp}
        if op == "dsi_init":
            return {}
        if op == "dsi_get_handle":
            c.calls.setdefault(m.get("call"), {"state": "idle", "params": {}})
            return {}
        if op == "dsi_start":
            return self._dsi_start(c, m.get("call"), m.get("params") or {})
        if op == "dsi_stop":
            return self._dsi_stop(c, m.get("call"))
        call = c.calls.get(m.get("call"))
        if op == "dsi_get_device_name":
            if not call or call["state"] != "connected":
                return {"err": -2}
            return {"name": self.state.device_name}
        if op == "dsi_get_ip_addr":
            if not call or call["state"] != "connected":
                return {"err": -2}
            s = self.state
            return {"addrs": [{"iface": s.iface, "gateway": s.gateway,
                               "dns_primary": s.dns[0], "dns_secondary": s.dns[1]}]}
        if op == "dsi_get_bearer_tech":
            return {"tech": 14 if self.state.rat in ("lte", "tdd") else 9}
        return {"err": -4}

    # -- data calls ------------------------------------------------------------
    def _dsi_start(self, c, call_id, params):
        # Parameters the call does not set come from its UMTS profile.
        with self.state.lock:
            prof = self.state.profiles.get(params.get("profile", 1)) or {}
            params = dict(params)
            if not params.get("apn"):
                params["apn"] = prof.get("apn_name", "")
                params.setdefault("username", "")
                if not params["username"]:
                    params["username"] = prof.get("username", "")
        shown = {k: v for k, v in params.items() if k != "password"}
        self.dials.append((time.monotonic(), shown))
        self.log("dial requested: apn=%r user=%r" % (params.get("apn"), params.get("username")))
        call = c.calls.setdefault(call_id, {"state": "idle", "params": {}})
        call["params"] = params
        call["state"] = "connecting"
        with self.state.lock:
            refuse = self.refuse > 0
            if refuse:
                self.refuse -= 1
            ok = (not refuse and self.state.registered and not self.state.flight_mode
                  and self.state.sim_present)

        def finish():
            if call["state"] != "connecting" or not c.alive:
                return
            if ok:
                call["state"] = "connected"
                self.log("call %s connected (%s dev %s)" % (call_id, self.state.iface,
                                                             self.state.device_name))
                c.send({"ind": "dsi", "call": call_id, "evt": EVT_NET_IS_CONN})
            else:
                call["state"] = "idle"
                self.log("call %s refused" % call_id)
                c.send({"ind": "dsi", "call": call_id, "evt": EVT_NET_NO_NET})
        threading.Timer(self.state.connect_delay, finish).start()
        return {}

    def _dsi_stop(self, c, call_id):
        self.stops.append(time.monotonic())
        call = c.calls.get(call_id)
        if call is None:
            return {"err": -2}
        was = call["state"]
        call["state"] = "idle"
        if was != "idle":
            threading.Timer(0.05, lambda: c.send(
                {"ind": "dsi", "call": call_id, "evt": EVT_NET_NO_NET})).start()
        return {}

    def _drop_all_calls(self):
        for c in list(self.conns):
            for cid, call in c.calls.items():
                if call["state"] in ("connected", "connecting"):
                    call["state"] = "idle"
                    self.log("call %s dropped" % cid)
                    c.send({"ind": "dsi", "call": cid, "evt": EVT_NET_NO_NET})

    def _reg_indication(self, raw_state):
        for c in list(self.conns):
            if "nas" in c.clients.values():
                c.send({"ind": "qmi", "svc": "nas", "msg": NAS_SERVING,
                        "data": {"serving_system": {"registration_state": raw_state}}})

    # -- QMI -------------------------------------------------------------------
    def _qmi(self, svc, msg, req):
        s = self.state
        ok = {"result": 0, "error": 0}
        fail = lambda code: {"result": 1, "error": code}  # noqa: E731
        with s.lock:
            if svc == "dms":
                if msg == DMS_SERIALS:
                    return dict(ok, esn=s.esn, imei=s.imei, meid=s.meid)
                if msg == DMS_SW_VERSION:
                    return dict(ok, sw_version=s.sw_version)
            elif svc == "uim":
                return self._uim(msg, req, ok, fail)
            elif svc == "nas":
                return self._nas(msg, ok, fail)
            elif svc == "wds":
                return self._wds(msg, req, ok, fail)
        return fail(0x47)  # not supported

    def _uim(self, msg, req, ok, fail):
        s = self.state
        if msg == UIM_CARD_STATUS:
            card = {"card_state": 1 if s.sim_present else 0,
                    "app_info": [{"pin1": {"pin_state": s.pin_state, "pin_retries": s.pin_retries,
                                           "puk_retries": s.puk_retries}}]}
            return dict(ok, card_status={"card_info": [card]}, sim_busy_status=[0])
        if not s.sim_present:
            return fail(0x4D)  # SIM not initialised
        if msg == UIM_READ_TRANSPARENT:
            fid = (req.get("file_id") or {}).get("file_id")
            if fid == 0x2FE2:
                data = iccid_file(s.iccid)
            elif fid == 0x6F07:
                data = imsi_file(s.imsi)
            else:
                return fail(0x10)
            return dict(ok, read_result={"content": data.hex().upper()})
        if msg in (UIM_VERIFY_PIN, UIM_SET_PIN_PROT):
            if req.get("pin_value") != s.pin:
                s.pin_retries = max(0, s.pin_retries - 1)
                return fail(0x0C)  # incorrect PIN
            if msg == UIM_SET_PIN_PROT:
                s.pin_state = 2 if req.get("protection_setting") else 3
            return ok
        if msg == UIM_CHANGE_PIN:
            if req.get("old_pin_value") != s.pin:
                return fail(0x0C)
            s.pin = req.get("new_pin_value")
            return ok
        if msg == UIM_UNBLOCK_PIN:
            s.pin = req.get("new_pin_value")
            s.pin_state = 2
            return ok
        return fail(0x47)

    def _nas(self, msg, ok, fail):
        s = self.state
        reg = s.registered and not s.flight_mode
        if msg == NAS_SYS_INFO:
            r = dict(ok)
            if reg:
                key = {"lte": "lte", "tdd": "lte", "wcdma": "wcdma", "gsm": "gsm"}.get(s.rat, "lte")
                r[key + "_srv_status_info"] = {"srv_status": 2}
                r[key + "_sys_info"] = {"roam_status": 1 if s.roaming else 0}
            return r
        if msg == NAS_SERVING:
            return dict(ok, serving_system={"registration_state": 1 if reg else 2},
                        roaming_indicator=1 if s.roaming else 0,
                        current_plmn={"mobile_country_code": int(s.mcc),
                                      "mobile_network_code": int(s.mnc),
                                      "network_description": s.operator},
                        mnc_includes_pcs_digit=1 if len(s.mnc) == 3 else 0)
        if msg == NAS_SIGNAL:
            return dict(ok, signal_strength={"sig_strength": s.sig_strength, "radio_if": 8},
                        lte_rsrp=s.rsrp, error_rate=[s.error_rate])
        if msg == NAS_CELL_LOC:
            if not reg:
                return dict(ok)
            return dict(ok, lte_intra={"plmn": plmn_bytes(s.mcc, s.mnc).hex().upper(),
                                       "tac": s.tac, "serving_cell_id": s.cell_id,
                                       "cells": list(s.neighbours)})
        return fail(0x47)

    def _wds(self, msg, req, ok, fail):
        s = self.state
        idx = (req.get("profile") or {}).get("profile_index")
        if msg == WDS_GET:
            p = s.profiles.get(idx)
            if p is None:
                return fail(0x11)  # extended error: profile missing
            return dict(ok, **p)
        if msg == WDS_MODIFY:
            p = s.profiles.get(idx)
            if p is None:
                return fail(0x11)
            for k in ("apn_name", "username", "password", "pdp_type"):
                if k in req:
                    p[k] = req[k]
            self.writes.append(("profile", idx, {k: v for k, v in req.items()
                                                 if k in ("apn_name", "username", "pdp_type")}))
            return ok
        if msg == WDS_DELETE:
            if s.profiles.pop(idx, None) is None:
                return fail(0x11)
            self.writes.append(("profile_delete", idx, None))
            return ok
        if msg == WDS_CREATE:
            n = req.get("pdp_context_number")
            s.profiles[n] = {"apn_name": "", "username": "", "password": "",
                             "pdp_context_number": n, "pdp_type": req.get("pdp_type", 0)}
            self.writes.append(("profile_create", n, None))
            return dict(ok, extended_error_code=0,
                        profile={"profile_type": 0, "profile_index": n})
        return fail(0x47)

    # -- AT face -----------------------------------------------------------------
    def _at_loop(self):
        import select
        buf = b""
        fd = self.at_line.fileno()
        while not self._stop.is_set():
            try:
                r, _, _ = select.select([fd], [], [], 0.2)
            except (OSError, ValueError):
                break
            if not r:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                time.sleep(0.05)  # no reader on the slave side yet
                continue
            buf += chunk
            while True:
                m = re.search(rb"[\r\n]", buf)
                if not m:
                    break
                line, buf = buf[:m.start()], buf[m.end():]
                cmd = line.decode("ascii", "replace").strip()
                if cmd:
                    self._at_command(cmd)

    def _at_write(self, text):
        try:
            self.at_line.write(text.encode())
        except OSError:
            pass

    def _at_command(self, cmd):
        self.at_log.append(cmd)
        if self.no_answer or self.at_silent:
            return
        if self.state.echo:
            self._at_write(cmd + "\r")
            time.sleep(0.03)  # the answer follows as its own chunk
        body, final = self._at_answer(cmd)
        self.printer("smd7", "%s -> %s" % (cmd, (body.strip() + " " + final).strip()))
        text = ("\r\n" + body + "\r\n" if body else "") + "\r\n" + final + "\r\n"
        self._at_write(text)

    def _at_answer(self, cmd):
        s = self.state
        u = cmd.upper()
        with s.lock:
            if u == "AT+CGMM":
                return "+CGMM: " + s.model, "OK"
            if u == "AT+CGMI":
                return "+CGMI: " + s.manufacturer, "OK"
            if u == "AT+SFHW":
                return "HardwareVersion: " + s.hw_version, "OK"
            if u == "AT+CPIN?":
                if not s.sim_present:
                    return "", "+CME ERROR: SIM not inserted"
                return "+CPIN: READY", "OK"
            if u == "AT+CNUM":
                return '+CNUM: "","%s",129' % s.number, "OK"
            if u == "AT+PSRAT":
                reg = s.registered and not s.flight_mode
                return "+PSRAT:" + PSRAT_NAMES.get(s.rat if reg else "none", "NONE"), "OK"
            if u == "AT+CSQ":
                reg = s.registered and not s.flight_mode
                return "+CSQ: %d,99" % (s.csq if reg else 99), "OK"
            if u == "AT+LCTSN=0,5":
                return '+LCTSN:"%s"' % s.serial, "OK"
            if u in ("AT+CFUN=0", "AT+CFUN=1"):
                threading.Thread(target=self._flight, args=(u.endswith("0"),), daemon=True).start()
                return "", "OK"
            if u == "AT+RESET":
                return "", "OK"
            if u == "AT+SIMLOCKSTATE?":
                return "+SIMLOCKSTATE:" + s.simlock, "OK"
            if u.startswith("AT+SIMLOCKCFG="):
                s.simlock = "UNLOCK" if u.endswith("=0") else "VALID SIM"
                return "", "OK"
            if u == "AT+NVBURS=2":
                return "nvburs: %d" % s.nvburs, "OK"
            if u == "AT+NVBURS=0":
                s.nvburs = 0
                self.writes.append(("nvburs", None, 0))
                return "", "OK"
            if u == "AT+CGDCONT?":
                lines = ['+CGDCONT: %d,"%s","%s","0.0.0.0",0,0' % c for c in s.contexts]
                return "\r\n".join(lines), "OK"
            m = re.fullmatch(r"AT\+CGDCONT=(\d+)", u)
            if m:
                n = int(m.group(1))
                s.contexts = [c for c in s.contexts if c[0] != n]
                self.writes.append(("cgdcont_delete", n, None))
                return "", "OK"
            m = re.fullmatch(r'AT\+NVRW=0,(\d+)', u)
            if m:
                v = None if s.nv_read_error else s.nv.get(m.group(1))
                return ('+NVRW:"%s"' % v, "OK") if v is not None else ("", "ERROR")
            m = re.fullmatch(r'AT\+NVRW=1,(\d+),"([0-9A-F]*)"', u)
            if m:
                s.nv[m.group(1)] = m.group(2)
                self.writes.append(("nv", m.group(1), m.group(2)))
                return "", "OK"
            m = re.fullmatch(r'AT\+EFSRW=0,0,"([^"]+)"', cmd, re.I)
            if m:
                v = s.efs.get(m.group(1))
                return ("+EFSRW:%s" % v, "OK") if v is not None else ("", "ERROR")
            m = re.fullmatch(r'AT\+EFSRW=1,0,"([^"]+)","([0-9A-Fa-f]*)"', cmd, re.I)
            if m:
                s.efs[m.group(1)] = m.group(2)
                self.writes.append(("efs", m.group(1), m.group(2)))
                return "", "OK"
            if u == "AT":
                return "", "OK"
        return "", "ERROR"

    def _flight(self, on):
        with self.state.lock:
            self.state.flight_mode = on
        if on:
            self._reg_indication(0)
            self._drop_all_calls()
        else:
            time.sleep(0.5)
            if self.state.registered:
                self._reg_indication(5 if self.state.roaming else 1)


def attach(sandbox, args, printer):
    """Starts the simulator on SANDBOX (used by `python3 -m bench up`)."""
    state = {}
    if getattr(args, "modem_imsi", None):
        state["imsi"] = args.modem_imsi
    nv = dict(kv.split("=", 1) for kv in (getattr(args, "modem_nv", None) or []))
    if nv:
        state["nv"] = nv
    if getattr(args, "modem_no_sim", False):
        state["sim_present"] = False
    sim = ModemSim(sandbox, printer=printer, **state)
    if getattr(args, "ride", None) and sim.gnss:
        from bench.gnss import parse_route
        kind, what = parse_route(args.ride)
        if kind == "replay":
            sim.gnss.replay(what, loop=True)
        else:
            sim.gnss.ride(what)
    sandbox.modem_sim = sim            # for the power peer (bench.power)
    return sim.start()


def add_up_args(up):
    up.add_argument("--modem-imsi", help="IMSI of the simulated SIM (selects the APN)")
    up.add_argument("--modem-nv", action="append", metavar="ITEM=VALUE",
                    help="starting value of a modem NV item, e.g. 850=0002")
    up.add_argument("--modem-no-sim", action="store_true", help="start without a SIM card")
    up.add_argument("--ride", metavar="ROUTE",
                    help="GNSS feed: a capture file to replay (looped), a route name (city, park) "
                         "or waypoints 'lat,lon;lat,lon;...' (default: no fix)")


def add_cli(subparsers):
    p = subparsers.add_parser("modem", help="run only the modem simulator on a device root")
    p.add_argument("--root", required=True, help="device root whose run/modem.sock and dev/smd7 to serve")
    p.set_defaults(func=_cli_serve)


def _cli_serve(args):
    from bench.pty import PtyLine

    class Root:  # an existing device root: nothing in it is rewritten
        def __init__(self, root):
            self.root = os.path.abspath(root)

        def path(self, device_path):
            return os.path.join(self.root, device_path.lstrip("/"))

        def add_pty(self, device_path):
            os.makedirs(os.path.dirname(self.path(device_path)), exist_ok=True)
            return PtyLine(self.path(device_path))

    def printer(line, text):
        print("%s [%s] %s" % (time.strftime("%H:%M:%S"), line, text), flush=True)

    sb = Root(args.root)
    os.makedirs(sb.path("/run"), exist_ok=True)
    sim = ModemSim(sb, printer=printer).start()
    printer("modem", "serving %s and %s (Ctrl-C stops)" % (sim.sock_path, sb.path("/dev/smd7")))
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
        sim.at_line.close()
    return 0
