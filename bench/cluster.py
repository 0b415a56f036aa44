"""A clustered MQTT broker for the fleet bench: three nodes on loopback behind haproxy in TCP
mode, so that every bike keeps one broker address while a node goes away.

Two kinds of node:
* rabbitmq (the default): rabbitmq-server with its MQTT plugin, clustered by the classic peer
  list, its own epmd on a port of its own (nothing is left running on the machine's default
  one), the management plugin for the bindings each bike's subscriptions made;
* nats: nats-server with JetStream and its MQTT listener, routes between the nodes. It serves
  the service well until a node is lost: then the reconnecting bikes' subscriptions wait for
  JetStream consumers that time out under the load ("Unable to add JetStream consumer",
  "other session with client ID ... is in the process of connecting"), and a fleet of 200
  took minutes to be whole again. Kept for comparison (`--cluster-kind nats`).

Login is by password (the one user of the device's iot.ini); QoS 1 and clean sessions are what
the service uses. haproxy logs each connection as it is accepted (option logasap) with the time
to the millisecond; the fleet counts connects per second from that log.
"""

import base64
import json
import os
import re
import signal
import threading
import time
import urllib.request

from bench.broker import port_open
from bench.daemon import Daemon

NODES = 3


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port(_taken=set()):
    """A free loopback port outside the range the kernel gives outgoing connections: a node
    that is killed and started again finds its ports still free (a bike's connection to the
    balancer cannot have taken one as its own end meanwhile)."""
    import random
    import socket
    low, high = _ephemeral_range()
    choices = [p for p in range(10000, 30000) if not low <= p <= high]
    rng = random.Random()
    for _ in range(500):
        p = rng.choice(choices)
        if p in _taken:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", p))
            except OSError:
                continue
        _taken.add(p)
        return p
    raise RuntimeError("no free loopback port outside %d-%d" % (low, high))


class BrokerNode(Daemon):
    """A broker node of the cluster: up when its MQTT and HTTP ports answer."""

    def _listening(self):
        return port_open(self.mqtt_port) and port_open(self.http_port)

    def kill(self):
        """Ends the node at once (a crash or a machine lost)."""
        if self.running():
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self.proc = None


class NatsNode(BrokerNode):
    def __init__(self, name, workdir, ports, routes, user, password):
        self.name = name
        self.dir = workdir
        os.makedirs(self.dir, exist_ok=True)
        self.client_port, self.http_port, self.route_port, self.mqtt_port = ports
        self.conf_path = os.path.join(self.dir, "nats.conf")
        self.log_path = os.path.join(self.dir, "nats.log")
        store = os.path.join(self.dir, "js")
        routes_text = ", ".join("nats://127.0.0.1:%d" % p for p in routes)
        with open(self.conf_path, "w") as f:
            f.write(
                "server_name: %s\n"
                "listen: 127.0.0.1:%d\n"
                "http: 127.0.0.1:%d\n"
                "jetstream { store_dir: %s, max_memory_store: 256MB, max_file_store: 1GB }\n"
                "cluster { name: fleet, listen: 127.0.0.1:%d, routes: [%s] }\n"
                # sessions, messages and every subscription's consumer are kept on all
                # three nodes (the default): a node lost loses none of them
                "mqtt { listen: 127.0.0.1:%d }\n"
                "authorization { users: [ {user: %s, password: %s} ] }\n"
                % (name, self.client_port, self.http_port, json.dumps(store), self.route_port,
                   routes_text, self.mqtt_port, json.dumps(user), json.dumps(password)))
        os.chmod(self.conf_path, 0o600)  # it holds the password

    def start(self, timeout=30.0):
        if self.running():
            return self
        if not self._spawn(["nats-server", "-c", self.conf_path], self._listening, "nats-server",
                           timeout):
            raise RuntimeError("nats node %s did not listen:\n%s" % (self.name, self.log()[-2000:]))
        return self


    def connz(self):
        """The node's client connections with their subscriptions ([] when it does not answer)."""
        url = "http://127.0.0.1:%d/connz?subs=1&limit=100000" % self.http_port
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                return json.load(r).get("connections") or []
        except (OSError, ValueError):
            return []

    def jetstream_ready(self):
        url = "http://127.0.0.1:%d/healthz?js-enabled-only=true" % self.http_port
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                return json.load(r).get("status") == "ok"
        except (OSError, ValueError):
            return False


class Epmd(Daemon):
    """The Erlang port mapper of the rabbitmq nodes, on a port of their own."""

    def __init__(self, workdir):
        self.dir = workdir
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "epmd.log")

    def start(self, timeout=10.0):
        if self.running():
            return self
        return self._spawn_on_free_port(lambda: ["epmd", "-port", str(self.port)],
                                        lambda: port_open(self.port), "epmd", timeout,
                                        free_port)


RABBIT_SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"


class RabbitNode(BrokerNode):
    def __init__(self, name, workdir, home, epmd_port, peers, user, password):
        self.name = name
        self.node = "%s@localhost" % name
        self.dir = workdir
        self.home = home
        self.epmd_port = epmd_port
        os.makedirs(self.dir, exist_ok=True)
        self.amqp_port, self.dist_port = free_port(), free_port()
        self.mqtt_port, self.http_port = free_port(), free_port()
        self.user, self.password = user, password
        self.log_path = os.path.join(self.dir, "rabbit.log")
        conf = [
            "listeners.tcp.default = 127.0.0.1:%d" % self.amqp_port,
            "mqtt.listeners.tcp.default = 127.0.0.1:%d" % self.mqtt_port,
            "mqtt.allow_anonymous = false",
            "management.tcp.ip = 127.0.0.1",
            "management.tcp.port = %d" % self.http_port,
            # queue consumers as the fleet reads them, a second old at most
            "collect_statistics_interval = 1000",
            "default_user = %s" % user,
            "default_pass = %s" % password,
            "loopback_users = none",
            "cluster_formation.peer_discovery_backend = classic_config",
        ] + ["cluster_formation.classic_config.nodes.%d = %s@localhost" % (i + 1, p)
             for i, p in enumerate(peers)] + [
            "log.console = true", "log.console.level = info", "log.file = false"]
        with open(os.path.join(self.dir, "rabbitmq.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        os.chmod(os.path.join(self.dir, "rabbitmq.conf"), 0o600)  # it holds the password
        with open(os.path.join(self.dir, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_mqtt,rabbitmq_management].\n")

    def start(self, timeout=90.0):
        if self.running():
            return self
        self.launch()
        return self.wait_started(timeout)

    def launch(self):
        """Starts the node's VM without waiting for it (from the main thread, so that it dies
        with the bench)."""
        env = ["HOME=%s" % self.home, "ERL_EPMD_PORT=%d" % self.epmd_port,
               # the server script then execs the VM itself (one process to signal)
               "RUNNING_UNDER_SYSTEMD=1",
               "RABBITMQ_NODENAME=%s" % self.node, "RABBITMQ_DIST_PORT=%d" % self.dist_port,
               "RABBITMQ_CONFIG_FILE=%s" % os.path.join(self.dir, "rabbitmq"),
               "RABBITMQ_ENABLED_PLUGINS_FILE=%s" % os.path.join(self.dir, "enabled_plugins"),
               "RABBITMQ_MNESIA_BASE=%s" % os.path.join(self.dir, "mnesia"),
               "RABBITMQ_LOG_BASE=%s" % os.path.join(self.dir, "log"),
               "RABBITMQ_PID_FILE=%s" % os.path.join(self.dir, "pid"),
               "RABBITMQ_PLUGINS_EXPAND_DIR=%s" % os.path.join(self.dir, "plugins")]
        self._launch(["env", *env, RABBIT_SERVER])

    def wait_started(self, timeout=90.0):
        if not self._await(self._listening, "rabbitmq-server", timeout, interval=0.2):
            raise RuntimeError("rabbitmq node %s did not listen:\n%s" % (self.name,
                                                                         self.log()[-3000:]))
        return self


    def api(self, path, put=None):
        data = json.dumps(put).encode() if put is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.http_port, path), data=data,
                                     method="PUT" if put is not None else "GET")
        if data:
            req.add_header("Content-Type", "application/json")
        token = base64.b64encode(("%s:%s" % (self.user, self.password)).encode()).decode()
        req.add_header("Authorization", "Basic " + token)
        with urllib.request.urlopen(req, timeout=5) as r:
            body = r.read()
            return json.loads(body) if body else None

    def clients(self):
        """MQTT client ids whose subscription queue lives on this node (where it connected)."""
        try:
            queues = self.api("/api/queues?columns=name,node")
        except (OSError, ValueError):
            return []
        return [q["name"] for q in queues if q.get("node") == self.node and
                q.get("name", "").startswith("mqtt-subscription-")]


class HaProxy(Daemon):
    """haproxy in TCP mode in front of the nodes; its log is read by a thread as it grows."""

    # 127.0.0.1:41478 [04/Jan/2027:15:13:51.031] mqtt nodes/n1 ...
    LINE = re.compile(r"^\S+ \[(\d+)/(\w+)/(\d+):(\d+):(\d+):(\d+)\.(\d+)\] mqtt nodes/(\S+)")

    def __init__(self, workdir, backends):
        self.dir = workdir
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.backends = backends
        self.conf_path = os.path.join(self.dir, "haproxy.cfg")
        self.log_path = os.path.join(self.dir, "haproxy.log")

    def _write_conf(self):
        servers = "\n".join("  server %s 127.0.0.1:%d check" % (n, p) for n, p in self.backends)
        with open(self.conf_path, "w") as f:
            f.write(
                "global\n"
                "  log stdout format raw local0 info\n"
                "  maxconn 4000\n"
                "defaults\n"
                "  mode tcp\n"
                "  log global\n"
                "  option tcplog\n"
                "  option logasap\n"
                "  timeout connect 2s\n"
                "  timeout client 30m\n"
                "  timeout server 30m\n"
                "frontend mqtt\n"
                "  bind 127.0.0.1:%d\n"
                "  default_backend nodes\n"
                "backend nodes\n"
                "  balance leastconn\n"
                # a node that stops answering is out within a second; its sessions are cut so
                # that the bikes on it reconnect (to the others) at once
                "  default-server inter 500ms fall 2 rise 2 on-marked-down shutdown-sessions\n"
                "%s\n" % (self.port, servers))

    def start(self, timeout=10.0):
        if self.running():
            return self
        def argv():
            self._write_conf()
            return ["haproxy", "-f", self.conf_path, "-db"]
        return self._spawn_on_free_port(argv, lambda: port_open(self.port), "haproxy", timeout,
                                        free_port)


_MONTHS = {m: i for i, m in enumerate(
    ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"), 1)}


def haproxy_time(m):
    """Wall-clock seconds of a matched haproxy log line (local time of the machine)."""
    day, mon, year, hh, mm, ss, ms = m.group(1, 2, 3, 4, 5, 6, 7)
    t = time.mktime((int(year), _MONTHS[mon], int(day), int(hh), int(mm), int(ss), 0, 0, -1))
    return t + int(ms) / 1000.0


class Cluster:
    """Three nodes (rabbitmq or nats) and haproxy; port is the one address of the bikes."""

    def __init__(self, workdir, user, password, kind="rabbitmq"):
        self.dir = workdir
        self.kind = kind
        self.epmd = None
        if kind == "nats":
            ports = [(free_port(), free_port(), free_port(), free_port()) for _ in range(NODES)]
            routes = [p[2] for p in ports]
            self.nodes = [NatsNode("n%d" % (i + 1), os.path.join(workdir, "n%d" % (i + 1)),
                                   ports[i], routes, user, password) for i in range(NODES)]
        else:
            os.makedirs(workdir, exist_ok=True)
            cookie = os.path.join(workdir, ".erlang.cookie")
            if not os.path.exists(cookie):
                fd = os.open(cookie, os.O_WRONLY | os.O_CREAT, 0o400)
                os.write(fd, base64.b32encode(os.urandom(20)))
                os.close(fd)
            self.epmd = Epmd(os.path.join(workdir, "epmd"))
            names = ["r%d" % (i + 1) for i in range(NODES)]
            self.nodes = [RabbitNode(n, os.path.join(workdir, n), workdir, self.epmd.port, names,
                                     user, password) for n in names]
        self.proxy = HaProxy(os.path.join(workdir, "haproxy"),
                             [(n.name, n.mqtt_port) for n in self.nodes])
        self.port = self.proxy.port
        self.connects = []          # wall-clock times of connections accepted by haproxy
        self._log_seen = 0
        self._lock = threading.Lock()

    def start(self, timeout=120.0):
        if self.epmd:
            self.epmd.start()
            for n in self.nodes:  # the port it listens on in the end
                n.epmd_port = self.epmd.port
            # the first node forms the cluster; the others boot side by side and join it (all
            # three at once race for who forms it and may wait minutes). Every VM is started
            # from this thread: one started from a helper thread would not die with the bench
            # (its parent-death signal follows the thread that started it).
            self.nodes[0].start(timeout)
            for n in self.nodes[1:]:
                n.launch()
            for n in self.nodes[1:]:
                n.wait_started(timeout)
            if not all(n.running() for n in self.nodes):
                raise RuntimeError("rabbitmq cluster: not every node started")
            deadline = time.monotonic() + timeout
            while len(self._rabbit_members()) < NODES:
                if time.monotonic() > deadline:
                    raise RuntimeError("rabbitmq cluster: %d of %d nodes joined" % (
                        len(self._rabbit_members()), NODES))
                time.sleep(0.5)
            # A bike's subscription queue (clean session: a classic queue) is mirrored on every
            # node. Unmirrored, a bike whose node was lost could not declare it again anywhere
            # until that node returned ("home node ... is down or inaccessible").
            self.nodes[0].api("/api/policies/%2F/mqtt-subscriptions", put={
                "pattern": "^mqtt-subscription-", "apply-to": "queues",
                "definition": {"ha-mode": "all", "ha-sync-mode": "automatic"}})
        else:
            for n in self.nodes:
                n.start()
            deadline = time.monotonic() + timeout
            while not all(n.jetstream_ready() for n in self.nodes):
                if time.monotonic() > deadline:
                    raise RuntimeError("nats cluster: JetStream not ready within %d s" % timeout)
                time.sleep(0.2)
        self.proxy.start()
        self.port = self.proxy.port
        return self

    def _rabbit_members(self):
        try:
            return [n for n in self.nodes[0].api("/api/nodes?columns=name,running")
                    if n.get("running")]
        except (OSError, ValueError):
            return []

    def clients_on(self, index):
        n = self.nodes[index]
        if not n.running():
            return 0
        if self.kind == "nats":
            return len([c for c in n.connz() if c.get("mqtt_client")])
        return len(n.clients())

    def node_alive(self):
        return [n.running() for n in self.nodes]

    def kill_node(self, index):
        self.nodes[index].kill()

    def start_node(self, index):
        self.nodes[index].start()

    def poll_connects(self):
        """Reads the haproxy log written since the last call; returns all connect times."""
        with self._lock:  # one reader at a time: each read moves the offset
            try:
                with open(self.proxy.log_path, "rb") as f:
                    f.seek(self._log_seen)
                    data = f.read()
            except OSError:
                return list(self.connects)
            cut = data.rfind(b"\n") + 1
            self._log_seen += cut
            for line in data[:cut].decode("utf-8", "replace").splitlines():
                m = HaProxy.LINE.match(line)
                if m:
                    self.connects.append(haproxy_time(m))
            return list(self.connects)

    def subscribed(self):
        """{client id: number of its subscriptions} over the nodes that answer."""
        if self.kind != "nats":
            return self._rabbit_subscribed()
        out = {}
        for n in self.nodes:
            if not n.running():
                continue
            for c in n.connz():
                cid = c.get("mqtt_client")
                if cid:
                    subs = [s for s in (c.get("subscriptions_list") or [])
                            if not s.startswith("$MQTT.")]
                    out[cid] = max(out.get(cid, 0), len(subs))
        return out

    def _rabbit_subscribed(self):
        # A bike's QoS 1 subscriptions are the bindings of its queue mqtt-subscription-IDqos1;
        # it counts only while the queue has its consumer (a mirrored queue keeps its
        # bindings after its bike's node went away, until the bike declares it again).
        for n in self.nodes:
            if not n.running():
                continue
            try:
                queues = n.api("/api/queues?columns=name,consumers")
                bindings = n.api("/api/bindings?columns=destination,routing_key")
            except (OSError, ValueError):
                continue
            consumed = {q["name"] for q in queues if q.get("consumers")}
            out = {}
            for b in bindings:
                d = b.get("destination", "")
                if d in consumed and d.startswith("mqtt-subscription-") and d.endswith("qos1"):
                    cid = d[len("mqtt-subscription-"):-len("qos1")]
                    out[cid] = out.get(cid, 0) + 1
            return out
        return {}

    def stop(self):
        self.proxy.stop()
        stoppers = [threading.Thread(target=n.stop, daemon=True) for n in self.nodes]
        for t in stoppers:
            t.start()
        for t in stoppers:
            t.join(30)
        for n in self.nodes:
            if n.running():
                n.kill()
        if self.epmd:
            self.epmd.stop()

    def close(self):
        self.stop()
