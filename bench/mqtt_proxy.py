"""A broker that misbehaves on purpose: a seeded MQTT fault proxy.

The proxy listens on a loopback port and relays every connection to the
bench's broker, packet by packet (MQTT fixed header and remaining length). For
each connection it draws a fault plan from random.Random("SEED/N") (N counts
the connections), and for each packet the plan chooses one of:

- pass: the packet goes on unchanged;
- delay: the packet (and everything behind it on that direction) waits 50 to
  800 ms;
- drop: both sockets are closed before the packet goes on, also right after a
  QoS 1 PUBLISH went on and before its PUBACK came back (a cut in the middle of
  a QoS 1 exchange);
- dup: a QoS 1 PUBLISH from the broker is sent twice, the second copy with the
  DUP flag set, as a broker re-delivering it;
- hold: a PUBACK is held back for 1 to 6 s (later packets of that direction
  pass it).

While `faults` is off the proxy only relays. Counters of what it did are kept
in `stats`. The same seed gives the same plans for the same order of
connections and packets.
"""

import random
import socket
import threading
import time

PUBLISH, PUBACK, CONNECT = 3, 4, 1


def _read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_packet(sock):
    """One MQTT control packet (fixed header included) from SOCK."""
    head = _read_exact(sock, 1)
    length, shift, raw = 0, 0, b""
    while True:
        b = _read_exact(sock, 1)
        raw += b
        length |= (b[0] & 0x7F) << shift
        if not b[0] & 0x80:
            break
        shift += 7
        if shift > 21:
            raise ValueError("remaining length over 4 bytes")
    return head + raw + _read_exact(sock, length)


def packet_type(pkt):
    return pkt[0] >> 4


def publish_qos(pkt):
    return (pkt[0] >> 1) & 3


def with_dup(pkt):
    return bytes([pkt[0] | 0x08]) + pkt[1:]


class Plan:
    """The fault plan of one connection: probabilities drawn once per connection,
    then one choice per packet."""

    def __init__(self, rnd):
        self.rnd = rnd
        calm = rnd.random() < 0.3     # some connections see no faults at all
        self.p_delay = 0 if calm else rnd.uniform(0.0, 0.25)
        self.p_drop = 0 if calm else rnd.uniform(0.0, 0.04)
        self.p_drop_mid_qos1 = 0 if calm else rnd.uniform(0.0, 0.15)
        self.p_dup = 0 if calm else rnd.uniform(0.0, 0.5)
        self.p_hold = 0 if calm else rnd.uniform(0.0, 0.4)

    def choose(self, direction, pkt):
        """What to do with PKT going DIRECTION ("down": broker to device, "up")."""
        r = self.rnd.random()
        t = packet_type(pkt)
        if t == CONNECT:
            return "pass", 0
        if r < self.p_drop:
            return "drop", 0
        r = self.rnd.random()
        if t == PUBLISH and publish_qos(pkt) == 1:
            if direction == "down" and r < self.p_dup:
                return "dup", 0
            if self.rnd.random() < self.p_drop_mid_qos1:
                return "pass-then-drop", 0
        if t == PUBACK and r < self.p_hold:
            return "hold", self.rnd.uniform(1.0, 6.0)
        if self.rnd.random() < self.p_delay:
            return "delay", self.rnd.uniform(0.05, 0.8)
        return "pass", 0


class _Link:
    """One relayed connection: a thread per direction."""

    def __init__(self, proxy, device, broker, plan):
        self.proxy, self.device, self.broker, self.plan = proxy, device, broker, plan
        self.lock = threading.Lock()    # the plan's generator is shared by both directions
        self.closed = threading.Event()
        self.send_lock = {"down": threading.Lock(), "up": threading.Lock()}

    def start(self):
        for direction, src, dst in (("up", self.device, self.broker),
                                    ("down", self.broker, self.device)):
            threading.Thread(target=self._pump, args=(direction, src, dst), daemon=True).start()

    def close(self):
        if self.closed.is_set():
            return
        self.closed.set()
        for s in (self.device, self.broker):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _send(self, direction, dst, pkt):
        with self.send_lock[direction]:
            dst.sendall(pkt)

    def _held(self, direction, dst, pkt, seconds):
        if not self.closed.wait(seconds):
            try:
                self._send(direction, dst, pkt)
            except OSError:
                self.close()

    def _pump(self, direction, src, dst):
        try:
            while not self.closed.is_set():
                pkt = read_packet(src)
                if not self.proxy.faults:
                    self._send(direction, dst, pkt)
                    continue
                with self.lock:
                    action, arg = self.plan.choose(direction, pkt)
                self.proxy.count(action)
                if action == "drop":
                    break
                if action == "delay":
                    time.sleep(arg)
                    self._send(direction, dst, pkt)
                elif action == "dup":
                    self._send(direction, dst, pkt)
                    self._send(direction, dst, with_dup(pkt))
                elif action == "hold":
                    threading.Thread(target=self._held, args=(direction, dst, pkt, arg),
                                     daemon=True).start()
                elif action == "pass-then-drop":
                    self._send(direction, dst, pkt)
                    time.sleep(0.02)    # it is on its way; its PUBACK is not
                    break
                else:
                    self._send(direction, dst, pkt)
        except (EOFError, OSError, ValueError):
            pass
        finally:
            self.close()


class MqttFaultProxy:
    """Relays loopback connections on `port` to the broker at UPSTREAM_PORT,
    misbehaving by SEED while `faults` is True."""

    def __init__(self, upstream_port, seed, port=0):
        self.upstream = ("127.0.0.1", upstream_port)
        self.seed = seed
        self.faults = False
        self.stats = {}
        self._stats_lock = threading.Lock()
        self._conn = 0
        self._links = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", port))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def count(self, action):
        with self._stats_lock:
            self.stats[action] = self.stats.get(action, 0) + 1

    def reseed(self, seed):
        """A new seed for the connections that come from now on."""
        self.seed = seed
        self._conn = 0

    def drop_all(self):
        """Closes every relayed connection (as a broker that went away)."""
        for link in list(self._links):
            link.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                dev, _ = self._sock.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(self.upstream, timeout=5)
                up.settimeout(None)
            except OSError:
                dev.close()
                continue
            for s in (dev, up):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._conn += 1
            plan = Plan(random.Random("%s/%d" % (self.seed, self._conn)))
            link = _Link(self, dev, up, plan)
            self._links = [lk for lk in self._links if not lk.closed.is_set()] + [link]
            link.start()

    def close(self):
        self._stop.set()
        try:
            self._sock.close()
        except OSError:
            pass
        self.drop_all()
