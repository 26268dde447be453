"""The demo at its edges: refused stream arguments, a visit counter that a
slow visitor cannot set back, a client that follows its reconnects, and a
Ctrl-C while the demo is still starting."""

import asyncio
import contextlib
import importlib
import os
import signal
import subprocess
import sys
import time

import pytest

from corvane.merrow import Web

httpx = pytest.importorskip("httpx")
redis_asyncio = pytest.importorskip("redis.asyncio")
pytest.importorskip("socketio")

WAIT = 10
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(ROOT, "examples", "demo")


@pytest.fixture(scope="module")
def demo():
    sys.path.insert(0, DEMO)
    try:
        yield importlib.import_module("app"), importlib.import_module("client")
    finally:
        sys.path.remove(DEMO)


STREAM_ARGUMENTS = [
    ({"interval": "inf"}, 422),
    ({"interval": "nan"}, 422),
    ({"interval": "-0.5"}, 422),
    ({"interval": "1e9"}, 422),
    ({"count": "-1"}, 422),
    ({"count": "1001"}, 422),
    ({"count": "99999999999999999999"}, 422),
    ({"count": "2", "interval": "0"}, 200),
    ({"count": "0"}, 200),
]


@pytest.mark.parametrize("params, status", STREAM_ARGUMENTS)
def test_stream_refuses_what_would_never_end_or_never_start(serving, demo, params, status):
    app, _ = demo
    page = app.DemoPage()
    web = Web({"": page}, production=True)

    async def main():
        async with serving(web.app) as url:
            async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                return await http.get("/stream", params=params)

    answer = asyncio.run(main())
    assert answer.status_code == status, answer.text
    if status == 422:
        assert answer.json()["errors"][0]["argument"] in params


class Held(redis_asyncio.Redis):
    """A client whose reads wait, once they have their reply, until ``go`` is
    set: the slowest a visitor can be."""

    go = None
    read = None

    async def execute_command(self, *args, **options):
        result = await super().execute_command(*args, **options)
        if self.go is not None and str(args[0]).upper() in ("GET", "INCR", "INCRBY"):
            self.read.set()
            await self.go.wait()
        return result


def test_a_slow_visitor_cannot_lose_a_visit(redis_server, demo):
    app, _ = demo

    async def main():
        slow, fast = app.DemoPage(), app.DemoPage()
        slow.cache = Held(unix_socket_path=redis_server.path, decode_responses=True)
        slow.cache.go, slow.cache.read = asyncio.Event(), asyncio.Event()
        fast.cache = redis_asyncio.Redis(unix_socket_path=redis_server.path, decode_responses=True)
        try:
            await fast.cache.delete("demo:visits")
            slow_visit = asyncio.ensure_future(slow.count_visit())
            await asyncio.wait_for(slow.cache.read.wait(), WAIT)  # it has read, and stalls
            fast_count = await asyncio.wait_for(fast.count_visit(), 2 * WAIT)
            slow.cache.go.set()
            slow_count = await asyncio.wait_for(slow_visit, WAIT)
            return slow_count, fast_count, await fast.load_value("demo", "visits")
        finally:
            await slow.cache.aclose()
            await fast.cache.aclose()

    slow_count, fast_count, stored = asyncio.run(main())
    assert sorted([slow_count, fast_count]) == [1, 2]
    assert stored == "2"


def test_client_sends_its_alert_to_the_sid_after_a_reconnect(serving, demo, monkeypatch, capsys):
    app, client = demo
    page = app.DemoPage()
    page.compile("data")
    web = Web({"": page}, use_socketio_support=True)
    original = client.notify
    sids = []

    async def notify_after_a_reconnect(http, session, message):
        # the transport breaks under the client, as a network would break it
        first = session.sid
        await session.sio.eio.ws.close()
        deadline = time.monotonic() + WAIT
        while session.sid == first or not session.connected.is_set():
            assert time.monotonic() < deadline, "the client did not reconnect"
            await asyncio.sleep(0.02)
        sids.extend([first, session.sid])
        return await original(http, session, message)

    monkeypatch.setattr(client, "notify", notify_after_a_reconnect)

    async def main():
        async with serving(web.app) as url:
            await asyncio.wait_for(client.main(url, 1), 3 * WAIT)

    asyncio.run(main())
    out = capsys.readouterr().out
    assert sids[0] != sids[1]
    assert "'to': '%s'" % sids[1] in out
    assert "\nalert arrived\n" in out


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def _cmdline(pid):
    # a child may exit between listing and reading
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


@pytest.mark.parametrize("mode", [[], ["serve", "--workers", "2"]], ids=["development", "production"])
def test_ctrl_c_while_starting_prints_no_traceback(private_network, mode):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    env.pop("CORVANE_REDIS_URL", None)
    proc = private_network.popen(
        [sys.executable, os.path.join(DEMO, "app.py"), *mode],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=env,
        cwd=ROOT,
        start_new_session=True,
    )
    try:
        # as soon as the launcher has started the server, which is still importing
        deadline = time.monotonic() + WAIT
        while not any(b"--in-launcher" in _cmdline(c) for c in _children(proc.pid)):
            assert proc.poll() is None, proc.stdout.read()
            assert time.monotonic() < deadline, "the launcher started no server"
            time.sleep(0.005)
        os.kill(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=3 * WAIT)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        with proc:  # closes its pipe (left open where a check failed) and waits
            pass
    assert "Traceback" not in out, out
    assert "KeyboardInterrupt" not in out, out
    assert "private redis-server stopped" in out
