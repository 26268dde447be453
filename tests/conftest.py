"""Shared fixtures of the live tests: a private redis-server and uvicorn servers.

- ``redis_server``: one throw-away redis-server for the session (no
  persistence, unix socket in a temporary folder); tests empty it themselves.
- ``redis_client``: a client of it, closed at the end of the test.
- ``serving``: serve an ASGI app with uvicorn in this process, on a free
  loopback port (``async with serving(app) as url``).
- ``server_processes``: start servers as processes of their own (``python -c
  CODE``), each on a free loopback port, and stop them all at the end.
- ``private_network``: run a server on a fixed port without clashing with
  anything else on the machine: in a network namespace of its own (or, where
  none can be made, on the machine's loopback when the port is free; a test
  fails when it is not).
"""

import asyncio
import contextlib
import gc
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

import pytest
from helpers import run_in_namespace

WAIT = 10  # seconds: upper bound for a server to start, answer or stop

TESTS = os.path.dirname(os.path.abspath(__file__))


# -- the collector ---------------------------------------------------------------


@pytest.fixture
def young_heap():
    """Keeps what exists before the test out of its collections, so that a
    test that collects often pays for what it made, not for the whole heap of
    the run. Leaks and cycles are of new objects, which stay in."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.fixture(scope="module")
def young_module_heap():
    """``young_heap`` once for a whole module whose tests each collect: what
    exists before the module stays out, what its tests made stays in."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


# -- redis-server ------------------------------------------------------------------


@dataclass
class RedisServer:
    path: str

    @property
    def url(self):
        return "unix://" + self.path

    def client(self):
        import redis

        return redis.Redis(unix_socket_path=self.path, decode_responses=True)


@pytest.fixture(scope="session")
def redis_server():
    """A private redis-server for the whole session."""
    pytest.importorskip("redis")
    binary = shutil.which("redis-server")
    if binary is None:
        pytest.fail("redis-server is not installed (scripts/setup.sh installs it)")
    folder = tempfile.mkdtemp(prefix="corv-redis-")  # short: socket paths are limited
    path = os.path.join(folder, "redis.sock")
    proc = subprocess.Popen(
        [binary, "--port", "0", "--unixsocket", path, "--save", "", "--appendonly", "no", "--dir", folder],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.STDOUT,
    )
    try:
        # Connected with a socket of our own until the server listens: the
        # redis-py of the min configuration leaves the socket of a failed
        # connect open.
        deadline = time.monotonic() + WAIT
        while True:
            if proc.poll() is not None:
                pytest.fail("redis-server exited with %s" % proc.returncode)
            with socket.socket(socket.AF_UNIX) as probe:
                try:
                    probe.connect(path)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        pytest.fail("redis-server did not answer")
            time.sleep(0.05)
        import redis

        with redis.Redis(unix_socket_path=path) as client:
            client.ping()
        yield RedisServer(path)
    finally:
        proc.terminate()
        proc.wait(WAIT)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def redis_client(redis_server):
    """A client of the private redis-server, closed at the end of the test."""
    with redis_server.client() as client:
        yield client


# -- uvicorn in this process ---------------------------------------------------------


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def port_is_free(port):
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as a server does
        try:
            sock.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


@contextlib.asynccontextmanager
async def _serving(app, **config):
    uvicorn = pytest.importorskip("uvicorn")
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    config.setdefault("lifespan", "off")
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", **config))
    task = asyncio.create_task(server.serve(sockets=[sock]))
    try:
        while not server.started:
            if task.done():
                task.result()
            await asyncio.sleep(0.01)
        yield "http://127.0.0.1:%d" % port
    finally:
        server.should_exit = True
        await asyncio.wait_for(task, WAIT)
        sock.close()


@pytest.fixture
def serving():
    """``async with serving(app) as url``: ``app`` served by uvicorn on a free
    loopback port of this process (keywords go to ``uvicorn.Config``)."""
    return _serving


# -- servers in processes of their own -----------------------------------------------


class ServerProcess:
    """A server started by ``server_processes``; ``url`` is its base URL."""

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port
        self.url = "http://127.0.0.1:%d" % port

    @property
    def pid(self):
        return self.proc.pid

    def wait_until_answering(self, path="/", later=0.0):
        """The first answer on ``path``; ``later``: seconds the server may
        hold its start on purpose, beyond the usual bound."""
        import httpx

        deadline = time.monotonic() + WAIT + later
        while True:
            if self.proc.poll() is not None:
                pytest.fail("server exited early with %s" % self.proc.returncode)
            try:
                return httpx.get(self.url + path, timeout=WAIT)
            except httpx.TransportError:
                if time.monotonic() > deadline:
                    pytest.fail("server did not answer on port %d" % self.port)
                time.sleep(0.05)

    def stop(self):
        """SIGTERM, then SIGKILL to its whole process group if it is late."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                pass
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)  # workers it left behind
        self.proc.wait()


def spawn_server(code, port, redis_url, env, **popen):
    """Run ``python -c code`` as a server answering on ``port``, in a process
    group of its own, with the tests folder on the import path and
    ``CORVANE_REDIS_URL`` set; ``env`` adds to (or overrides) the environment."""
    environ = dict(
        os.environ,
        CORVANE_REDIS_URL=redis_url,
        PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])),
    )
    environ.update(env)
    proc = subprocess.Popen([sys.executable, "-c", code], env=environ, cwd=TESTS, start_new_session=True, **popen)
    return ServerProcess(proc, port)


@pytest.fixture
def server_processes(redis_server):
    """start(code, **env): run ``python -c code`` as a server in a process
    group of its own, with ``PORT`` set to a free loopback port, the tests
    folder on the import path and ``CORVANE_REDIS_URL`` set to the private
    redis-server. All are stopped at the end of the test."""
    pytest.importorskip("uvicorn")
    pytest.importorskip("httpx")
    started = []

    def start(code, **env):
        port = free_port()
        server = spawn_server(code, port, redis_server.url, {"PORT": str(port), **env})
        started.append(server)
        return server

    try:
        yield start
    finally:
        for server in started:
            server.stop()


# -- a network namespace of its own -------------------------------------------------


def _can_unshare_network():
    try:
        return (
            subprocess.run(
                ["unshare", "--net", "--", "ip", "link", "set", "lo", "up"],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                timeout=WAIT,
            ).returncode
            == 0
        )
    except (OSError, subprocess.TimeoutExpired):
        return False


class PrivateNetwork:
    """Processes started by ``popen`` get a network namespace of their own
    (only loopback, up), so a fixed port is always free there; ``call`` runs
    a function in a thread that joined that namespace, so the sockets it
    opens reach those processes."""

    isolated = True

    def port(self, fixed=None):
        """A port to serve on: ``fixed``, or any."""
        return fixed or 8000

    def popen(self, command, **kwargs):
        return subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *command], **kwargs
        )

    def call(self, proc, fn):
        ns = "/proc/%d/ns/net" % proc.pid
        deadline = time.monotonic() + WAIT
        # unshare keeps its process id: wait until it has left our namespace
        while os.readlink(ns) == os.readlink("/proc/self/ns/net"):
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail("no network namespace of its own for process %d" % proc.pid)
            time.sleep(0.01)
        return run_in_namespace(ns, fn)


class SharedNetwork:
    """Where no namespace can be made: the machine's own loopback."""

    isolated = False

    def port(self, fixed=None):
        if fixed is None:
            return free_port()
        if not port_is_free(fixed):
            pytest.fail(
                "port %d is in use, and no network namespace of its own can be made here to serve on it" % fixed
            )
        return fixed

    def popen(self, command, **kwargs):
        return subprocess.Popen(command, **kwargs)

    def call(self, proc, fn):
        return fn()


@pytest.fixture(scope="session")
def private_network():
    return PrivateNetwork() if _can_unshare_network() else SharedNetwork()
