"""The web host under what clients and faults do to it: routing, blocking
handlers, hostile input, keep-alive connections after errors, health paths,
an unreachable Redis, CORS of the development origins and the command line.

Servers are real uvicorn servers on loopback (``serving``); Redis faults come
from a TCP relay in front of the suite's redis-server that can stop passing
bytes (a Redis that accepts but never answers) or refuse connections.
"""

import asyncio
import contextlib
import json
import subprocess
import sys
import threading
import time

import pytest

from corvane.fields.cards import ColumnCard, TextCard
from corvane.fields.common.lazy import LazyCard
from corvane.lanthorn import AsyncPage
from corvane.merrow import RedisTimeouts, Web

httpx = pytest.importorskip("httpx")
hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

WAIT = 10
MODES = [pytest.param(False, id="development"), pytest.param(True, id="production")]
#: Short Redis timeouts, so that the fault tests are quick; the bound is theirs.
FAST = RedisTimeouts(connect_timeout=0.5, timeout=0.5, retries=1, max_connections=4)
#: What scheduling on a loaded machine may add to a bound.
SLACK = 1.0


class HelloPage(AsyncPage):
    fields = ColumnCard(TextCard("title", "Hello"), LazyCard(TextCard("greeting", "...")))

    def __init__(self):
        super().__init__()
        self.register_ajax("/echo", self.echo, method="GET")
        self.register_ajax("/anything", self.anything)
        self.register_ajax("/broken", self.broken)
        self.register_ajax("/value", self.value, method="GET")
        self.register_ajax("/oddly", self.oddly, method="GET")
        self.barrier = None

    async def get_content(self, who: str = "visitor", **kwargs):
        return self.fill(self.fields, {"greeting": {"text": "Hello, %s!" % who}})

    async def process(self, **data):
        return {"processed": sorted(data)}

    def echo(self, text: str = "", times: int = 1):
        if self.barrier is not None:
            self.barrier.wait()  # blocks its thread until the others arrive
        return {"echo": text * times}

    async def anything(self, **kwargs):
        return {"keys": sorted(kwargs)}

    async def broken(self, **kwargs):
        raise ValueError("broken on purpose")

    async def value(self):
        return {"value": await self.cache.get("serving:value")}

    def oddly(this, text: str = ""):  # noqa: N805 (its own parameter by another name than self)
        return {"text": text}


class ClockPage(AsyncPage):
    fields = ColumnCard(TextCard("title", "Clock"), LazyCard(TextCard("time", "--:--")))

    def __init__(self):
        super().__init__()
        self.register_ajax("/tick", self.tick, method="GET")

    async def get_content(self, time: str = "00:00", **kwargs):
        return self.fill(self.fields, {"time": {"text": time}})

    async def tick(self):
        return {"tick": "clock"}


def run(coro):
    return asyncio.run(coro)


@contextlib.contextmanager
def server_log():
    """The records of the server's log (uvicorn's, which does not reach
    the root logger once a server has configured it), from INFO on."""
    import logging

    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    log = logging.getLogger("uvicorn.error")
    handler, level = Collect(), log.level  # a server started meanwhile would drop the handler
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    try:
        yield records
    finally:
        log.removeHandler(handler)
        log.setLevel(level)


@contextlib.asynccontextmanager
async def server_log_async():
    with server_log() as records:
        yield records


@contextlib.asynccontextmanager
async def client_of(serving, web, **config):
    async with serving(web.app, **config) as url:
        # one connection: every request after the first is a keep-alive one
        async with httpx.AsyncClient(base_url=url, timeout=WAIT, limits=httpx.Limits(max_connections=1)) as http:
            yield http


# -- routing -----------------------------------------------------------------------


@pytest.mark.parametrize("order", [("", "clock"), ("clock", "")], ids=["root-first", "clock-first"])
@pytest.mark.parametrize("production", MODES)
def test_longer_mounts_win_whatever_the_order(serving, order, production):
    made = {"": HelloPage, "clock": ClockPage}
    pages = {mount: made[mount]() for mount in order}
    pages["clock"].compile("data")
    web = Web(pages, production=production)

    async def main():
        async with client_of(serving, web) as http:
            clock = await http.get("/clock", params={"time": "12:30"})
            tick = await http.get("/clock/tick")
            root = await http.get("/", params={"who": "Ada"})
            echo = await http.get("/echo", params={"text": "x"})
            return clock, tick, root, echo

    clock, tick, root, echo = run(main())
    assert clock.status_code == 200, clock.text
    assert [e["data"] for e in clock.json()] == [{"target": "time", "data": {"text": "12:30"}}]
    assert tick.json() == {"tick": "clock"}
    assert root.status_code == 200 and "Hello, Ada!" in root.text
    assert echo.json() == {"echo": "x"}


@pytest.mark.parametrize(
    "mount", ["healthz", "readyz", "ws", "/healthz/", "healthz/x", "/ws/socket.io", "_corvane/static"]
)
def test_reserved_paths_cannot_be_mounts(mount):
    with pytest.raises(ValueError, match="reserved"):
        Web({mount: HelloPage()})


# -- blocking handlers ----------------------------------------------------------------


@pytest.mark.parametrize("production", MODES)
def test_sync_handlers_run_at_once_in_the_threadpool(serving, production):
    # Three handlers that each wait for the other two: they finish only when
    # all three run at the same time, not one after the other on the loop.
    page = HelloPage()
    page.barrier = threading.Barrier(3, timeout=WAIT)
    web = Web({"": page}, production=production)

    async def main():
        async with serving(web.app) as url:
            async with httpx.AsyncClient(base_url=url, timeout=2 * WAIT) as http:
                return await asyncio.gather(*(http.get("/echo", params={"text": str(i)}) for i in range(3)))

    answers = run(main())
    assert [a.status_code for a in answers] == [200] * 3
    assert sorted(a.json()["echo"] for a in answers) == ["0", "1", "2"]


# -- client input -----------------------------------------------------------------------

DEEP = "[" * 100_000 + "]" * 100_000
JSON = {"content-type": "application/json"}
FORM = {"content-type": "application/x-www-form-urlencoded"}
REFUSED = [
    # names that a page method fills itself
    ("GET", "/", {"params": {"self": "1"}}, 422),
    ("GET", "/", {"params": {"who": "a", "self": "1"}}, 422),
    ("POST", "/anything", {"json": {"self": 1}}, 422),
    ("POST", "/", {"json": {"self": 1}}, 422),
    ("POST", "/", {"data": {"self": "form"}}, 422),
    ("GET", "/oddly", {"params": {"this": "1"}}, 422),
    ("GET", "/oddly", {"params": {"self": "1", "text": "a"}}, 422),
    # bodies the decoder cannot take
    ("POST", "/anything", {"content": DEEP, "headers": JSON}, 400),
    ("POST", "/anything", {"content": '{"a": ' + DEEP + "}", "headers": JSON}, 400),
    ("POST", "/anything", {"content": b"\xff\xfe not json", "headers": JSON}, 400),
    ("POST", "/anything", {"content": "[1, 2]", "headers": JSON}, 400),
    # JSON must say so: what a browser sends anywhere without asking is refused
    ("POST", "/anything", {"content": '{"a": 1}'}, 415),
    ("POST", "/anything", {"content": '{"a": 1}', "headers": {"content-type": "text/plain"}}, 415),
    # forms with more fields than the bound, urlencoded and multipart
    ("POST", "/anything", {"content": "&".join("f%d=" % i for i in range(1001)), "headers": FORM}, 400),
    ("POST", "/anything", {"files": {"f%d" % i: (None, "x") for i in range(1001)}}, 400),
    ("POST", "/anything", {"content": "x" * (2 << 20)}, 413),
    ("POST", "/anything", {"content": "CHUNKED"}, 413),  # 2.5 MiB in chunks, no length
    ("POST", "/anything", {"data": {"a": "x" * (2 << 20)}}, 413),
]


@pytest.mark.parametrize("method, path, kwargs, status", REFUSED)
@pytest.mark.parametrize("compiled", [False, True], ids=["plain", "compiled"])
def test_client_input_gets_4xx_never_500(serving, capfd, method, path, kwargs, status, compiled):
    page = HelloPage()
    if compiled:
        page.compile("data")
    web = Web({"": page}, production=compiled)

    async def chunks():
        for _ in range(40):
            yield b"x" * 65536

    if kwargs.get("content") == "CHUNKED":
        kwargs = dict(kwargs, content=chunks())

    async def main():
        async with client_of(serving, web) as http:
            answer = await http.request(method, path, **kwargs)
            after = await http.get("/", params={"who": "next"})  # the connection, or its replacement, works
            return answer, after

    answer, after = run(main())
    assert answer.status_code == status, answer.text
    assert "detail" in answer.json()
    assert after.status_code == 200
    err = capfd.readouterr().err
    assert "Traceback" not in err


QUERY_TEXT = st.text(st.characters(codec="utf-8", exclude_categories=["Cs"]), max_size=12)
JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | QUERY_TEXT,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(QUERY_TEXT, inner, max_size=3),
    max_leaves=10,
)
ROUTES = ["/", "/echo", "/anything", "/broken-not-there", "/clock", "/clock/tick", "/clock/none"]


@pytest.fixture(scope="module")
def fuzz_server():
    """A development and a production host of the guide's two pages, in a
    thread of their own for the whole module: (http client, log of errors)."""
    import logging

    uvicorn = pytest.importorskip("uvicorn")
    from conftest import free_port

    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            if record.levelno >= logging.ERROR:
                records.append(self.format(record))

    handler = Collect()
    logging.getLogger("uvicorn.error").addHandler(handler)
    servers, threads, urls = [], [], []
    for production in (False, True):
        clock = ClockPage()
        clock.compile("data")
        web = Web({"": HelloPage(), "clock": clock}, production=production)
        port = free_port()
        server = uvicorn.Server(uvicorn.Config(web.app, port=port, log_level="warning", lifespan="off"))
        thread = threading.Thread(target=server.run, daemon=True)
        thread.start()
        servers.append(server)
        threads.append(thread)
        urls.append("http://127.0.0.1:%d" % port)
    deadline = time.monotonic() + WAIT
    while not all(s.started for s in servers):
        assert time.monotonic() < deadline, "fuzz servers did not start"
        time.sleep(0.01)
    clients = [httpx.Client(base_url=url, timeout=WAIT) for url in urls]
    try:
        yield clients, records
    finally:
        for client in clients:
            client.close()
        for server in servers:
            server.should_exit = True
        for thread in threads:
            thread.join(WAIT)
        logging.getLogger("uvicorn.error").removeHandler(handler)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    route=st.sampled_from(ROUTES),
    query=st.lists(st.tuples(QUERY_TEXT | st.sampled_from(["self", "who", "text", "times"]), QUERY_TEXT), max_size=4),
    body=st.none() | JSON_VALUES | st.binary(max_size=64),
    which=st.sampled_from([0, 1]),
)
def test_fuzzed_queries_and_bodies_never_make_a_500(fuzz_server, route, query, body, which):
    clients, records = fuzz_server
    http = clients[which]
    get = http.get(route, params=query)
    if isinstance(body, bytes):
        post = http.post(route, params=query, content=body)
    else:
        post = http.post(route, params=query, content=json.dumps(body), headers={"content-type": "application/json"})
    for answer in (get, post):
        assert answer.status_code < 500, (answer.request.url, answer.text)
    assert not records


# -- errors on a keep-alive connection -------------------------------------------------------

ROUNDS = [
    ("POST", "/broken", {"json": {}}, 500),
    ("GET", "/broken", {}, 404),  # a POST handler: no GET one
    ("POST", "/broken", {"content": "x" * (2 << 20)}, 413),
    ("POST", "/anything", {"content": DEEP, "headers": JSON}, 400),
    ("GET", "/echo", {"params": {"times": "many"}}, 422),
]


@pytest.mark.parametrize("production", MODES)
def test_errors_leave_a_keep_alive_connection_usable(serving, capfd, production):
    web = Web({"": HelloPage()}, production=production)

    async def main():
        seen = []
        async with client_of(serving, web) as http:
            for _ in range(3):
                for method, path, kwargs, status in ROUNDS:
                    answer = await http.request(method, path, **kwargs)
                    follow = await http.post("/anything", json={"a": 1})
                    seen.append((path, answer.status_code, status, follow.status_code))
        return seen

    seen = run(main())
    assert [(p, got) for p, got, want, _ in seen] == [(p, want) for p, _, want, _ in seen]
    assert all(follow == 200 for *_, follow in seen), seen
    err = capfd.readouterr().err
    assert "ValueError: broken on purpose" in err  # the 500's traceback is in the log


def guarded_app():
    """Two failing routes behind the ErrorGuard: one reads its body first."""
    from starlette.applications import Starlette
    from starlette.routing import Route

    from corvane.merrow.guard import ErrorGuard

    async def after_reading(request):
        await request.body()
        raise ValueError("failed after reading")

    async def before_reading(request):
        raise ValueError("failed before reading")

    app = Starlette(
        routes=[Route("/after", after_reading, methods=["POST"]), Route("/before", before_reading, methods=["POST"])]
    )
    app.add_middleware(ErrorGuard)
    return app


@pytest.mark.parametrize(
    "path, body, closes",
    [
        ("/after", b"x" * 100_000, False),  # read to its end: the connection goes on
        ("/before", b"x" * 100_000, True),  # left unread: the client must not send after it
        ("/before", b"", False),  # nothing to read
    ],
)
def test_a_500_closes_the_connection_only_when_the_body_was_left_unread(serving, capfd, path, body, closes):
    async def main():
        async with serving(guarded_app()) as url:
            async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                return await http.post(path, content=body)

    answer = run(main())
    assert answer.status_code == 500
    assert answer.json() == {"detail": "internal server error"}
    assert (answer.headers.get("connection") == "close") is closes
    assert "ValueError: failed" in capfd.readouterr().err


def test_a_client_that_leaves_mid_body_is_one_info_line(serving):
    import logging
    import socket as sockets

    web = Web({"": HelloPage()}, production=True)

    def left(records):
        return [r for r in records if "left before its request was read" in r.getMessage()]

    async def main():
        # after the server's start, which configures its log afresh
        async with serving(web.app) as url, server_log_async() as records:
            port = int(url.rsplit(":", 1)[1])
            loop = asyncio.get_running_loop()

            def leave():
                for _ in range(5):
                    with sockets.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
                        sock.sendall(b"POST /anything HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n")
                        sock.sendall(b"Content-Length: 100000\r\n\r\n" + b"x" * 1000)
                        # then leaves, 99 kB short

            await loop.run_in_executor(None, leave)
            async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                deadline = loop.time() + WAIT
                while len(left(records)) < 5 and loop.time() < deadline:
                    await http.get("/healthz")
                    await asyncio.sleep(0.02)
            return list(records)

    records = run(main())
    assert len(left(records)) == 5
    assert {r.levelname for r in left(records)} == {"INFO"}
    assert not [r for r in records if r.levelno >= logging.ERROR or r.exc_info]


# -- Redis that does not answer ---------------------------------------------------------------


class Relay:
    """A TCP relay to the suite's redis-server: ``stall()`` swallows the
    bytes (connections are still accepted, nothing is answered), ``heal()``
    passes them again. ``peak`` is the most connections open at once."""

    def __init__(self, unix_path):
        self.unix_path = unix_path
        self.flowing = asyncio.Event()
        self.flowing.set()
        self.accepted = 0
        self.open = 0
        self.peak = 0
        self.tasks = set()
        self.writers = set()

    async def start(self):
        self.server = await asyncio.start_server(self._connection, "127.0.0.1", 0)
        self.url = "redis://127.0.0.1:%d/0" % self.server.sockets[0].getsockname()[1]
        return self

    def stall(self):
        self.flowing.clear()

    def heal(self):
        self.flowing.set()

    async def _pipe(self, reader, writer):
        try:
            while data := await reader.read(65536):
                if self.flowing.is_set():  # stalled: swallowed, as by a partition
                    writer.write(data)
                    await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def _connection(self, reader, writer):
        self.accepted += 1
        self.open += 1
        self.peak = max(self.peak, self.open)
        self.tasks.add(asyncio.current_task())
        self.writers.add(writer)
        try:
            up_reader, up_writer = await asyncio.open_unix_connection(self.unix_path)
            self.writers.add(up_writer)
            task = asyncio.ensure_future(self._pipe(up_reader, writer))
            self.tasks.add(task)
            await self._pipe(reader, up_writer)
            task.cancel()
        finally:
            self.open -= 1
            writer.close()

    async def close(self):
        """Stops accepting, ends every connection both ways and waits until
        their sockets are closed: none is left to the event loop's end."""
        self.server.close()
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        for writer in self.writers:
            writer.close()
            try:
                await asyncio.wait_for(writer.wait_closed(), WAIT)
            except ConnectionError:
                pass
            except asyncio.TimeoutError:  # a peer that reads nothing: drop what is unsent
                writer.transport.abort()
        await self.server.wait_closed()


@pytest.mark.parametrize("production", MODES)
def test_unanswering_redis_is_a_503_within_the_bound_then_recovers(serving, redis_server, capfd, production):
    with redis_server.client() as db:
        db.set("serving:value", "v1")

    async def main():
        relay = await Relay(redis_server.path).start()
        web = Web({"": HelloPage()}, production=production, redis_url=relay.url, redis_timeouts=FAST)
        out = {}
        try:
            async with serving(web.app) as url:
                async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                    out["before"] = (await http.get("/value")).json()
                    out["ready_before"] = (await http.get("/readyz")).status_code
                    relay.stall()
                    t0 = time.monotonic()
                    # more requests than the pool has connections
                    out["stalled"] = await asyncio.gather(*(http.get("/value") for _ in range(12)))
                    out["stalled_time"] = time.monotonic() - t0
                    out["ready_stalled"] = (await http.get("/readyz")).status_code
                    out["health_stalled"] = (await http.get("/healthz")).status_code
                    out["peak"] = relay.peak
                    relay.heal()
                    t0 = time.monotonic()
                    out["after"] = await http.get("/value")
                    out["after_time"] = time.monotonic() - t0
                    out["ready_after"] = (await http.get("/readyz")).status_code
        finally:
            await web.cache.aclose()
            await relay.close()
        return out

    out = run(main())
    assert out["before"] == {"value": "v1"} and out["ready_before"] == 200
    assert {a.status_code for a in out["stalled"]} == {503}
    assert all(a.json()["detail"].startswith("Redis unavailable") for a in out["stalled"])
    assert out["stalled_time"] <= FAST.bound + SLACK, out["stalled_time"]
    assert out["ready_stalled"] == 503 and out["health_stalled"] == 200
    assert out["peak"] <= FAST.max_connections + 1  # the pool, and the ready check's connection at most
    assert out["after"].status_code == 200 and out["after"].json() == {"value": "v1"}
    assert out["after_time"] <= FAST.bound + SLACK
    assert out["ready_after"] == 200
    assert "Traceback" not in capfd.readouterr().err


def test_refused_redis_is_a_503_within_the_bound(serving):
    from conftest import free_port

    web = Web({"": HelloPage()}, redis_url="redis://127.0.0.1:%d/0" % free_port(), redis_timeouts=FAST)

    async def main():
        async with client_of(serving, web) as http:
            t0 = time.monotonic()
            answer = await http.get("/value")
            return answer, time.monotonic() - t0, await http.get("/readyz")

    answer, elapsed, ready = run(main())
    assert answer.status_code == 503 and ready.status_code == 503
    assert elapsed <= FAST.bound + SLACK
    # what a client may know, never the address (the log has it)
    assert answer.json() == {"detail": "Redis unavailable, try again later"}
    assert ready.json() == {"status": "unavailable", "redis": "Redis unavailable"}


def test_the_pool_waits_for_a_free_connection_for_its_timeout_then_fails(redis_server):
    import redis

    from corvane.merrow.connections import _blocking_pool_works, unavailable, values_client

    if not _blocking_pool_works(redis.__version__):
        pytest.skip("redis-py %s: the pool fails at once instead (connections.py)" % redis.__version__)
    # a bound well above the timeout, so that waiting for the one must not pass for the other
    timeouts = RedisTimeouts(connect_timeout=0.5, timeout=1.0, retries=2, max_connections=1)
    assert timeouts.bound > timeouts.timeout + 2 * SLACK

    async def main():
        client = values_client(redis_server.url, timeouts)
        holder = client.pubsub()
        try:
            await holder.subscribe("serving:held")  # holds the pool's only connection
            t0 = time.monotonic()
            with pytest.raises(Exception) as failed:
                await asyncio.wait_for(client.get("serving:value"), WAIT)
            return failed.value, time.monotonic() - t0
        finally:
            await holder.aclose()
            await client.aclose()

    error, elapsed = run(main())
    assert unavailable(error), repr(error)
    assert timeouts.timeout * 0.9 <= elapsed <= timeouts.timeout + SLACK, elapsed


def test_the_listener_backs_off_up_to_its_cap(monkeypatch):
    from conftest import free_port

    from corvane.merrow import connections

    cap = 0.3
    monkeypatch.setattr(connections, "LISTENER_RETRY_CAP", cap)
    manager = connections.socketio_manager("redis://127.0.0.1:%d/0" % free_port(), FAST)

    async def main():
        manager.listening = asyncio.Event()
        messages = manager._redis_listen_with_retries()
        waiting = asyncio.ensure_future(messages.__anext__())
        try:
            deadline = time.monotonic() + WAIT
            while len(records) < 6 and time.monotonic() < deadline and not waiting.done():
                await asyncio.sleep(0.05)
        finally:
            waiting.cancel()
            await asyncio.gather(waiting, return_exceptions=True)
            await messages.aclose()
            await manager._drop_connections()

    with server_log() as records:
        run(main())
    pauses = [r.args[-1] for r in records if "retrying in" in r.getMessage()]
    assert pauses[:6] == [min(0.1 * 2**i, cap) for i in range(6)]  # doubling, then the cap, never above


def test_a_socketio_send_gives_up_after_the_bound(redis_server):
    from corvane.merrow.connections import socketio_manager

    async def main():
        relay = await Relay(redis_server.path).start()
        manager = socketio_manager(relay.url, FAST)
        try:
            assert await asyncio.wait_for(manager._publish({"method": "noop"}), WAIT) == 0  # nobody listens
            relay.stall()
            t0 = time.monotonic()
            result = await asyncio.wait_for(manager._publish({"method": "noop"}), WAIT)
            return result, time.monotonic() - t0
        finally:
            await manager._drop_connections()
            await relay.close()

    with server_log() as records:
        result, elapsed = run(main())
    assert result is None  # dropped: SocketIO events are best-effort
    assert FAST.bound * 0.9 <= elapsed <= FAST.bound + SLACK, elapsed
    assert ["event dropped" in r.getMessage() for r in records] == [True]


def test_health_paths_without_redis(serving):
    web = Web({"": HelloPage()}, production=True)

    async def main():
        async with client_of(serving, web) as http:
            return await http.get("/healthz"), await http.get("/readyz"), await http.head("/healthz")

    health, ready, head = run(main())
    assert health.json() == {"status": "ok"}
    assert ready.json() == {"status": "ready", "redis": None}
    assert head.status_code == 200


@pytest.mark.parametrize(
    "values",
    [
        {"timeout": 0},
        {"timeout": float("nan")},
        {"connect_timeout": -1},
        {"health_check_interval": float("inf")},
        {"retries": -1},
        {"max_connections": 0},
        {"timeout": True},
    ],
)
def test_redis_timeouts_refuse_what_bounds_nothing(values):
    with pytest.raises(ValueError):
        RedisTimeouts(**values)


def test_redis_timeouts_reach_the_workers_unchanged():
    timeouts = RedisTimeouts(connect_timeout=1.5, timeout=3, health_check_interval=7, retries=2, max_connections=9)
    assert RedisTimeouts.from_env(timeouts.to_env()) == timeouts
    assert RedisTimeouts.from_env(None) == RedisTimeouts()


# -- development CORS ---------------------------------------------------------------------------


@pytest.mark.parametrize("origin", ["http://127.0.0.1:5173", "http://localhost:5173", "http://[::1]:3000"])
def test_development_origins_on_any_loopback_name(serving, origin):
    web = Web(
        {"": HelloPage()},
        enable_cors=True,
        cors_origins=["http://127.0.0.1:8008", "http://127.0.0.1:5173", "http://127.0.0.1:3000"],
    )

    async def main():
        async with client_of(serving, web) as http:
            preflight = await http.options(
                "/anything", headers={"origin": origin, "access-control-request-method": "POST"}
            )
            other = await http.options(
                "/anything", headers={"origin": "http://localhost:9999", "access-control-request-method": "POST"}
            )
            return preflight, other

    preflight, other = run(main())
    assert preflight.status_code == 200
    assert preflight.headers["access-control-allow-origin"] == origin
    assert other.status_code == 400  # a port nobody named stays refused


# -- the command line ---------------------------------------------------------------------------

USAGE_ERRORS = [
    # (command line, environment, what the message names, whether argparse's usage comes first)
    (["workers_app:web", "--workers", "0"], {}, "--workers", True),
    (["workers_app:web", "--workers", "two"], {}, "--workers", True),
    (["workers_app:web", "--port", "99999"], {}, "--port", True),
    (["workers_app:web", "--port", "-1"], {}, "--port", True),
    (["workers_app:web", "--redis-timeout", "nan"], {}, "--redis-timeout", True),
    (["workers_app:web", "--redis-connect-timeout", "0"], {}, "--redis-connect-timeout", True),
    (["workers_app:web", "--redis-retries", "11"], {}, "--redis-retries", True),
    (["workers_app:web", "--max-body-size", "0"], {}, "--max-body-size", True),
    (["workers_app:web", "--request-timeout", "inf"], {}, "--request-timeout", True),
    (["workers_app"], {}, "module:name", True),
    (["mod:"], {}, "module:name", True),
    ([":web"], {}, "module:name", True),
    (["workers_app:web", "--workers", "2"], {}, "--redis-url", True),
    ([], {}, "pages", True),
    # found by importing the pages once, before anything starts
    (["no_such_module_here:web"], {}, "cannot import 'no_such_module_here'", False),
    (["import_fails_app:web"], {}, "RuntimeError: this module fails as it is imported", False),
    (["workers_app:nothing"], {}, "module 'workers_app' has no attribute 'nothing'", False),
    (["os:sep"], {}, "os:sep is a str, not a page mapping", False),
    (["workers_app:CounterPage"], {}, "is a CounterPage, not a page mapping", False),
    (["json:JSONDecodeError"], {}, "json:JSONDecodeError() failed: TypeError", False),
    (["workers_app:web", "--redis-url", "nosuch://host"], {}, "bad Redis URL", False),
    (["workers_app:web"], {"CORVANE_REDIS_URL": "redis://user:password@host:port/0"}, "bad Redis URL", False),
]


@pytest.mark.parametrize("argv, env, named, usage", USAGE_ERRORS)
def test_command_line_usage_errors(argv, env, named, usage, monkeypatch, capsys):
    from conftest import TESTS

    from corvane.merrow.__main__ import main

    monkeypatch.delenv("CORVANE_REDIS_URL", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.syspath_prepend(TESTS)
    with pytest.raises(SystemExit) as exit:
        main(argv + ["--app-dir", TESTS] if argv else argv)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    lines = err.splitlines()
    assert lines[-1].startswith("python -m corvane.merrow: error: "), err
    assert named in lines[-1]
    if usage:
        assert err.startswith("usage: python -m corvane.merrow")
    else:
        assert len(lines) == 1, err  # one line, no traceback
        assert "password" not in err


@pytest.mark.parametrize(
    "argv",
    [
        ["workers_app:web", "--port", "99999"],
        # several workers of a module that is not there: one line, not a worker started again and again
        ["workers_apps:web", "--workers", "2", "--redis-url", "redis://127.0.0.1:1/0"],
    ],
)
def test_command_line_usage_error_ends_the_process_without_traceback(monkeypatch, argv):
    from conftest import TESTS

    monkeypatch.delenv("CORVANE_REDIS_URL", raising=False)
    done = subprocess.run(
        [sys.executable, "-m", "corvane.merrow", *argv, "--app-dir", TESTS],
        capture_output=True,
        text=True,
        timeout=WAIT * 3,
    )
    assert done.returncode == 2, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-1].startswith("python -m corvane.merrow: error: ")
    assert "Started server process" not in done.stderr  # nothing started


def test_command_line_serves_with_several_workers(redis_server, tmp_path):
    from conftest import TESTS, free_port

    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "corvane.merrow", "workers_app:web", "--workers", "2", "--port", str(port)]
        + ["--redis-url", redis_server.url, "--redis-timeout", "1.5", "--app-dir", TESTS, "--log-level", "warning"],
        cwd=tmp_path,
        start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 3 * WAIT
        workers = set()
        while len(workers) < 2:
            assert proc.poll() is None, "the server exited with %s" % proc.returncode
            assert time.monotonic() < deadline, "two workers did not answer"
            try:
                with httpx.Client(timeout=WAIT) as http:  # a new connection each time
                    answer = http.get("http://127.0.0.1:%d/whoami" % port)
                    assert http.get("http://127.0.0.1:%d/readyz" % port).status_code == 200
                workers.add(answer.json()["worker"])
            except httpx.TransportError:
                time.sleep(0.05)
    finally:
        proc.terminate()
        proc.wait(WAIT)
