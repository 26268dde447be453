"""Several hosts, one Redis, real faults.

The test builds a small network of its own out of network namespaces: a
Redis host (10.0.0.2, append-only file on), two server hosts (10.0.0.11 and
10.0.0.12, each ``python -m corvane.merrow`` with two workers), haproxy with
``docs/haproxy.cfg`` (10.0.0.10) and a client (10.0.0.100), all on one
bridge. The addresses exist only inside these namespaces, whose names carry
this process's id. Then it breaks things:

- one server host cut off from Redis (packets dropped both ways): its
  requests get 503 within the bound, haproxy takes it out, and after the
  heal it serves again and its SocketIO clients get broadcasts again;
- Redis killed and restarted under a stream of increments: no acknowledged
  increment is lost, none counts twice;
- one server host killed: HTTP and SocketIO clients move to the other host,
  and later broadcasts reach them.

Every wait has a deadline and every load loop a cap; the namespaces and the
processes go at the end, whatever happened. Where namespaces cannot be
made, the test fails.
"""

import asyncio
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import pytest
from helpers import run_in_namespace

from corvane.merrow import RedisTimeouts

httpx = pytest.importorskip("httpx")
socketio = pytest.importorskip("socketio")

pytestmark = pytest.mark.multihost

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
HAPROXY_CFG = os.path.join(ROOT, "docs", "haproxy.cfg")

REDIS_IP, LB_IP, CLIENT_IP = "10.0.0.2", "10.0.0.10", "10.0.0.100"
HOST_IPS = {"host1": "10.0.0.11", "host2": "10.0.0.12"}
PORT = 8000
#: The server hosts' Redis timeouts (short, so that the faults pass quickly).
TIMEOUTS = RedisTimeouts(connect_timeout=1.0, timeout=1.0)
#: What scheduling on a loaded machine may add to a bound.
SLACK = 1.5
#: Upper bound for starting, moving and recovering.
WAIT = 20
#: haproxy's checks: a host is out after two failures a second apart.
LB_OUT = 2 * 1 + 2
SOCKETIO_CLIENTS = 4

#: What the test measured, printed at the end (scenario, bound, observed).
REPORT = []


def sh(*command, check=True):
    done = subprocess.run(command, capture_output=True, text=True, timeout=WAIT)
    if check and done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), done.stderr.strip()))
    return done


class Cluster:
    def __init__(self):
        self.tag = "cv%d%s" % (os.getpid(), uuid.uuid4().hex[:6])
        self.names = {role: "%s-%s" % (self.tag, role) for role in ("sw", "redis", "host1", "host2", "lb", "client")}
        self.made = []
        self.procs = {}
        self.folder = tempfile.mkdtemp(prefix="corv-mh-")
        self.logs = {}

    # -- the network ------------------------------------------------------------

    def build(self):
        sw = self.names["sw"]
        for role, name in self.names.items():
            sh("ip", "netns", "add", name)
            self.made.append(name)
            sh("ip", "-n", name, "link", "set", "lo", "up")
        sh("ip", "-n", sw, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", sw, "link", "set", "br0", "up")
        addresses = dict(redis=REDIS_IP, lb=LB_IP, client=CLIENT_IP, **HOST_IPS)
        for role, ip in addresses.items():
            name = self.names[role]
            port = "p-" + role
            sh("ip", "-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name)
            sh("ip", "-n", sw, "link", "set", port, "master", "br0", "up")
            sh("ip", "-n", name, "addr", "add", ip + "/24", "dev", "eth0")
            sh("ip", "-n", name, "link", "set", "eth0", "up")

    def run_in(self, role, command, name=None, **env):
        log = open(os.path.join(self.folder, (name or role) + ".log"), "w")
        self.logs[name or role] = log.name
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.names[role], *command],
            stdout=log,
            stderr=subprocess.STDOUT,
            env=dict(os.environ, **env),
            cwd=self.folder,
            start_new_session=True,  # the whole host goes with one killpg
        )
        log.close()
        self.procs[name or role] = proc
        return proc

    def kill(self, name):
        proc = self.procs.pop(name)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(WAIT)

    def log(self, name):
        with open(self.logs[name]) as f:
            return f.read()

    def teardown(self):
        for name in list(self.procs):
            with contextlib.suppress(Exception):
                self.kill(name)
        for name in reversed(self.made):
            sh("ip", "netns", "del", name, check=False)
        shutil.rmtree(self.folder, ignore_errors=True)

    # -- its parts ------------------------------------------------------------------

    def start_redis(self):
        return self.run_in(
            "redis",
            [shutil.which("redis-server"), "--bind", REDIS_IP, "--port", "6379", "--protected-mode", "no"]
            + ["--appendonly", "yes", "--appendfsync", "everysec", "--save", "", "--dir", self.folder],
        )

    def start_host(self, role):
        command = [sys.executable, "-m", "corvane.merrow", "multihost_app:web", "--workers", "2"]
        command += ["--host", HOST_IPS[role], "--port", str(PORT), "--redis-url", "redis://%s:6379/0" % REDIS_IP]
        command += ["--redis-timeout", str(TIMEOUTS.timeout), "--redis-connect-timeout", str(TIMEOUTS.connect_timeout)]
        command += ["--app-dir", TESTS, "--log-level", "warning"]
        return self.run_in(role, command, CORVANE_TEST_HOST=role)

    def start_haproxy(self):
        return self.run_in("lb", [shutil.which("haproxy"), "-db", "-f", HAPROXY_CFG])

    def partition(self, role):
        """Drop every packet between the host and Redis, both ways."""
        rules = (
            "table inet part {\n"
            "  chain outbound { type filter hook output priority 0; ip daddr %s drop; }\n"
            "  chain inbound { type filter hook input priority 0; ip saddr %s drop; }\n"
            "}\n"
        ) % (REDIS_IP, REDIS_IP)
        path = os.path.join(self.folder, "partition.nft")
        with open(path, "w") as f:
            f.write(rules)
        sh("ip", "netns", "exec", self.names[role], "nft", "-f", path)

    def heal(self, role):
        sh("ip", "netns", "exec", self.names[role], "nft", "delete", "table", "inet", "part")

    # -- the client's side -------------------------------------------------------------

    def client(self, fn):
        """Run ``fn()`` (a coroutine function) in a thread inside the client's
        namespace: every socket it opens is the client host's."""
        return run_in_namespace("/run/netns/" + self.names["client"], lambda: asyncio.run(fn()))


def url(where):
    ip = LB_IP if where == "lb" else HOST_IPS[where]
    return "http://%s:%d" % (ip, PORT)


async def until(what, check, deadline):
    """Await ``check()`` until it is true; fail at the deadline."""
    loop = asyncio.get_running_loop()
    end = loop.time() + deadline
    while True:
        try:
            if await check():
                return
        except (httpx.TransportError, OSError, socketio.exceptions.SocketIOError):
            pass
        if loop.time() > end:
            pytest.fail("%s: not within %s s" % (what, deadline))
        await asyncio.sleep(0.05)


async def answers(where, path="/whoami"):
    async with httpx.AsyncClient(timeout=WAIT) as http:
        return (await http.get(url(where) + path)).status_code == 200


class Listener:
    """A SocketIO client and the alerts it got."""

    def __init__(self):
        self.sio = socketio.AsyncClient(reconnection_delay=0.2, reconnection_delay_max=1)
        self.alerts = []
        self.connects = 0

        @self.sio.event
        async def connect():
            self.connects += 1

        @self.sio.on("*")
        async def any_event(name, data):
            if name.startswith("corvalert"):
                self.alerts.append(data["message"] if isinstance(data, dict) else str(data))

    async def connect(self, where):
        await self.sio.connect(url(where), socketio_path="/ws/socket.io", transports=["websocket"], wait_timeout=WAIT)

    async def host(self):
        """The host this client is connected to, None while it reconnects."""
        if not self.sio.connected:
            return None
        try:
            return await self.sio.call("whoami", timeout=2)
        except socketio.exceptions.SocketIOError:  # its connection went meanwhile
            return None

    def got(self, message):
        return any(message in alert for alert in self.alerts)


async def broadcast_until_heard(where, listeners, deadline):
    """Broadcast from ``where`` again and again until every listener got one
    of the messages; returns the seconds it took."""
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    sent = []
    async with httpx.AsyncClient(timeout=WAIT) as http:
        while True:
            message = "b-%s" % uuid.uuid4().hex[:8]
            with contextlib.suppress(httpx.TransportError):
                await http.post(url(where) + "/broadcast", json={"message": message})
                sent.append(message)
            heard = loop.time() + 0.5
            while loop.time() < heard:
                if all(any(listener.got(m) for m in sent) for listener in listeners):
                    return loop.time() - t0
                await asyncio.sleep(0.02)
            if loop.time() - t0 > deadline or len(sent) > 100:
                pytest.fail("a broadcast from %s did not reach every listener within %s s" % (where, deadline))


@pytest.fixture(scope="module")
def cluster():
    for tool in ("ip", "nft", "haproxy", "redis-server"):
        if shutil.which(tool) is None:
            pytest.fail("%s is not installed (scripts/setup.sh installs it)" % tool)
    cluster = Cluster()
    try:
        try:
            cluster.build()
        except (RuntimeError, OSError, subprocess.SubprocessError) as exc:
            pytest.fail("cannot make the network namespaces of the multi-host test: %s" % exc)
        cluster.start_redis()
        for role in HOST_IPS:
            cluster.start_host(role)
        cluster.start_haproxy()

        async def started():
            for where in (*HOST_IPS, "lb"):
                await until("%s answers" % where, lambda w=where: answers(w, "/readyz"), WAIT)

        cluster.client(started)
        yield cluster
    finally:
        cluster.teardown()
        for line in REPORT:
            print("multi-host:", line)


def test_a_host_cut_off_from_redis_fails_fast_and_recovers(cluster):
    async def scenario():
        listener = Listener()
        await listener.connect("host1")  # directly on the host that will be cut off
        assert await listener.host() == "host1"
        try:
            await broadcast_until_heard("host2", [listener], WAIT)
            async with httpx.AsyncClient(timeout=WAIT) as http:
                cluster.partition("host1")
                t0 = time.monotonic()
                cut = await asyncio.gather(*(http.get(url("host1") + "/value") for _ in range(6)))
                cut_time = time.monotonic() - t0
                health = await http.get(url("host1") + "/healthz")

                # haproxy takes the host out: every request through it is served
                async def only_host2():
                    hosts = [(await http.get(url("lb") + "/value")).json().get("host") for _ in range(4)]
                    return hosts == ["host2"] * 4

                t0 = time.monotonic()
                await until("haproxy takes host1 out", only_host2, WAIT)
                lb_out = time.monotonic() - t0

                # long enough for both workers' SocketIO listeners to find
                # their Redis connection dead
                async def listeners_lost():
                    return (
                        len(set(re.findall(r"fan-out of worker (\d+): Redis unreachable", cluster.log("host1")))) == 2
                    )

                t0 = time.monotonic()
                await until("host1's listeners notice the partition", listeners_lost, WAIT)
                noticed = time.monotonic() - t0 + lb_out + cut_time

                cluster.heal("host1")
                t0 = time.monotonic()
                await until("host1 serves again", lambda: answers("host1", "/value"), WAIT)
                recovered = time.monotonic() - t0
            fan_out = await broadcast_until_heard("host2", [listener], WAIT)
            return cut, cut_time, health, lb_out, noticed, recovered, fan_out
        finally:
            with contextlib.suppress(Exception):
                cluster.heal("host1")
            await listener.sio.disconnect()

    cut, cut_time, health, lb_out, noticed, recovered, fan_out = cluster.client(scenario)
    assert [a.status_code for a in cut] == [503] * len(cut)
    assert all(a.json()["detail"].startswith("Redis unavailable") for a in cut)
    assert cut_time <= TIMEOUTS.bound + SLACK
    assert health.status_code == 200
    assert recovered <= TIMEOUTS.bound + SLACK
    assert fan_out <= TIMEOUTS.bound + SLACK
    REPORT.append("partition: 503 after %.2f s (bound %.2f s)" % (cut_time, TIMEOUTS.bound))
    REPORT.append("partition: haproxy took the host out after %.2f s (checks: %d s)" % (lb_out, LB_OUT))
    REPORT.append("partition: both SocketIO listeners found their connection dead after %.2f s" % noticed)
    REPORT.append("heal: served again after %.2f s, broadcasts reach its clients after %.2f s" % (recovered, fan_out))


def test_redis_restart_with_aof_loses_no_acknowledged_increment(cluster):
    counters = {"acked": 0, "attempts": 0, "unavailable": 0, "unknown": 0, "highest": 0}
    limit = 3000  # requests at most, all incrementers together

    async def incrementer(http, stop):
        while not stop.is_set() and counters["attempts"] < limit:
            counters["attempts"] += 1
            try:
                answer = await http.post(url("lb") + "/incr")
            except httpx.TransportError:
                counters["unknown"] += 1
                continue
            if answer.status_code == 200:
                counters["acked"] += 1
                counters["highest"] = max(counters["highest"], answer.json()["count"])
            elif answer.status_code == 503:
                counters["unavailable"] += 1
                await asyncio.sleep(0.05)  # back off, as a client should
            else:
                counters["unknown"] += 1

    async def scenario():
        async with httpx.AsyncClient(timeout=WAIT) as http:
            start = int((await http.get(url("lb") + "/value")).json()["count"])
            stop = asyncio.Event()
            workers = [asyncio.ensure_future(incrementer(http, stop)) for _ in range(4)]
            try:
                await until("increments before the restart", lambda: _at_least(counters, 100), WAIT)
                cluster.kill("redis")
                acked_at_kill = counters["acked"]
                # while it is down, the increments are refused, not lost in a hang
                await until("503 while Redis is down", lambda: _refused(counters), WAIT)
                cluster.start_redis()
                t0 = time.monotonic()
                await until("increments after the restart", lambda: _at_least(counters, acked_at_kill + 100), WAIT)
                back = time.monotonic() - t0
            finally:
                stop.set()
                await asyncio.gather(*workers)
            final = int((await http.get(url("lb") + "/value")).json()["count"]) - start
            return final, back

    final, back = cluster.client(scenario)
    assert counters["acked"] <= final <= counters["attempts"], (final, counters)
    REPORT.append(
        "Redis killed and restarted (AOF): %d acknowledged, %d stored, %d refused with 503, %d unknown; served again after %.2f s"
        % (counters["acked"], final, counters["unavailable"], counters["unknown"], back)
    )


async def _refused(counters):
    return counters["unavailable"] > 0


async def _at_least(counters, acked):
    return counters["acked"] >= acked


def test_killing_a_host_moves_its_clients_to_the_other(cluster):
    async def scenario():
        async def both_in_rotation():
            async with httpx.AsyncClient(timeout=WAIT) as http:
                return {(await http.get(url("lb") + "/whoami")).json()["host"] for _ in range(6)} == set(HOST_IPS)

        await until("both hosts in haproxy's rotation", both_in_rotation, WAIT)
        listeners = [Listener() for _ in range(SOCKETIO_CLIENTS)]
        try:
            for listener in listeners:
                await listener.connect("lb")
            hosts = [await listener.host() for listener in listeners]
            assert set(hosts) == {"host1", "host2"}, hosts  # round robin spreads them
            await broadcast_until_heard("lb", listeners, WAIT)

            cluster.kill("host1")
            t0 = time.monotonic()

            where = []

            async def all_on_host2():
                where[:] = [await listener.host() for listener in listeners]
                return where == ["host2"] * len(listeners)

            try:
                await until("the SocketIO clients move to host2", all_on_host2, WAIT)
            finally:
                print("multi-host: after the kill, the SocketIO clients are on", where)
            moved = time.monotonic() - t0
            async with httpx.AsyncClient(timeout=WAIT) as http:
                served = [await http.get(url("lb") + "/whoami") for _ in range(20)]
            heard = await broadcast_until_heard("lb", listeners, WAIT)
            return hosts, moved, served, heard
        finally:
            for listener in listeners:
                await listener.sio.disconnect()

    hosts, moved, served, heard = cluster.client(scenario)
    assert [a.status_code for a in served] == [200] * len(served)
    assert {a.json()["host"] for a in served} == {"host2"}
    REPORT.append(
        "host killed: %d of %d SocketIO clients moved within %.2f s; 20/20 HTTP requests served; broadcast heard by all after %.2f s"
        % (hosts.count("host1"), len(hosts), moved, heard)
    )
