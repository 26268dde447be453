"""The web host as an attacker meets it: writes from other sites, SocketIO
from other origins, bodies without end, clients that send slowly or leave,
and what error answers give away.

Requests go through httpx (in this process, or to real uvicorn servers on
loopback) and, where a client must misbehave below HTTP, through raw sockets.
The servers of the memory, slow-client and stream tests are processes of
their own (``attacker_pages``), so that their memory, CPU and signals are
theirs alone.
"""

import asyncio
import contextlib
import json
import os
import select
import signal
import socket
import time

import pytest
from helpers import call

from corvane.fields.cards import TextCard
from corvane.lanthorn import AsyncPage
from corvane.merrow import Web
from corvane.merrow.origins import OriginRule, widened_origins

httpx = pytest.importorskip("httpx")

WAIT = 10  # seconds: upper bound for an answer, a start or a stop
MODES = [pytest.param(False, id="development"), pytest.param(True, id="production")]
#: What page.debug() gives the development host.
DEV_ORIGINS = ["http://127.0.0.1:8008", "http://127.0.0.1:5173", "http://127.0.0.1:3000"]
SERVER = "import attacker_pages; attacker_pages.run()"


class Counted(AsyncPage):
    """A page whose handlers count their calls: a refused request ran none."""

    fields = TextCard("title", "Counted")

    def __init__(self):
        super().__init__()
        self.calls = 0
        self.register_ajax("/write", self.write)

    async def write(self, **kwargs):
        self.calls += 1
        return {"written": sorted(kwargs)}

    async def process(self, **kwargs):
        self.calls += 1
        return {"processed": sorted(kwargs)}


def host_of(production):
    """A host configured as page.debug() makes it (development) or as serve() does."""
    page = Counted()
    if production:
        return page, Web({"": page}, production=True)
    return page, Web({"": page}, enable_cors=True, cors_origins=DEV_ORIGINS)


# -- writes from other sites ------------------------------------------------------------

BODIES = {
    "json": {"json": {"a": 1}},
    "urlencoded": {"data": {"a": "1"}},
    "multipart": {"files": {"a": (None, "1")}},
    "text/plain": {"content": '{"a": 1}', "headers": {"content-type": "text/plain"}},
    "no type": {"content": '{"a": 1}'},
    "no body": {},
}
#: What a body of each type gets when the request may be made.
ANSWERS = {"json": 200, "urlencoded": 200, "multipart": 200, "text/plain": 415, "no type": 415, "no body": 200}
#: Headers that say where a request comes from, and whether each mode admits it.
SOURCES = [
    ("none (curl, scripts)", {}, True, True),
    ("own origin", {"origin": "http://testserver"}, True, True),
    ("own origin, default port", {"origin": "http://testserver:80"}, True, True),
    ("development origin", {"origin": "http://127.0.0.1:5173"}, True, False),
    ("development origin, other loopback name", {"origin": "http://localhost:5173"}, True, False),
    ("other site", {"origin": "http://evil.example"}, False, False),
    ("other port", {"origin": "http://testserver:8081"}, False, False),
    ("suffix of a development origin", {"origin": "http://127.0.0.1:5173.evil.example"}, False, False),
    ("null", {"origin": "null"}, False, False),
    ("fetch metadata: same origin", {"sec-fetch-site": "same-origin"}, True, True),
    ("fetch metadata: typed by the user", {"sec-fetch-site": "none"}, True, True),
    ("fetch metadata: same site", {"sec-fetch-site": "same-site"}, False, False),
    ("fetch metadata: cross site", {"sec-fetch-site": "cross-site"}, False, False),
    ("referer of its own", {"referer": "http://testserver/page?x=1"}, True, True),
    ("referer of another site", {"referer": "http://evil.example/page"}, False, False),
    (
        "origin wins over a same-origin referer",
        {"origin": "http://evil.example", "referer": "http://testserver/"},
        False,
        False,
    ),
]


@pytest.mark.parametrize("production", MODES)
@pytest.mark.parametrize("source, headers, in_development, in_production", SOURCES, ids=[s[0] for s in SOURCES])
@pytest.mark.parametrize("body", list(BODIES))
@pytest.mark.parametrize("path", ["/write", "/"])
def test_a_write_runs_only_from_the_pages_own_or_an_allowed_origin(
    production, source, headers, in_development, in_production, body, path
):
    page, web = host_of(production)
    kwargs = dict(BODIES[body])
    kwargs["headers"] = {**kwargs.get("headers", {}), **headers}
    answer = call(web, "POST", path, **kwargs)
    admitted = in_production if production else in_development
    if admitted:
        assert answer.status_code == ANSWERS[body], answer.text
        assert page.calls == (1 if ANSWERS[body] == 200 else 0)
    else:
        assert answer.status_code == 403, answer.text
        assert answer.json() == {"detail": "cross-site request refused"}
        assert page.calls == 0  # refused before any handler ran
    assert answer.headers["x-content-type-options"] == "nosniff"


@pytest.mark.parametrize("production", MODES)
def test_reads_from_anywhere_still_answer(production):
    # a GET changes nothing: another site may link to a page
    page, web = host_of(production)
    answer = call(web, "GET", "/", headers={"origin": "http://evil.example", "sec-fetch-site": "cross-site"})
    assert answer.status_code == 200
    assert "access-control-allow-origin" not in answer.headers


@pytest.mark.parametrize(
    "origins, admitted, refused",
    [
        # a loopback origin without a port: the same (default) port on every loopback name
        (["http://localhost"], ["http://127.0.0.1", "http://[::1]", "http://localhost"], ["http://127.0.0.1:8080"]),
        (["http://127.0.0.1:5173"], ["http://localhost:5173", "http://[::1]:5173"], ["http://localhost:5174"]),
        (["https://[::1]:3000"], ["https://localhost:3000"], ["http://localhost:3000"]),
        # only loopback hosts are widened, and only exactly
        (["http://localhost.evil.example"], [], ["http://127.0.0.1", "http://[::1].evil.example"]),
        (["http://example.com:5173"], [], ["http://localhost:5173"]),
    ],
)
def test_loopback_origins_are_widened_to_their_other_names_only(origins, admitted, refused):
    widened = widened_origins(origins)
    rule = OriginRule(origins)
    for origin in admitted:
        assert origin in widened
        assert rule.allows(origin, "elsewhere:1")
    for origin in refused:
        assert origin not in widened
        assert not rule.allows(origin, "elsewhere:1")


# -- SocketIO from other origins ------------------------------------------------------------

WS_HANDSHAKE = (
    "GET /ws/socket.io/?EIO=4&transport=websocket HTTP/1.1\r\n"
    "Host: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n%s\r\n"
)


def websocket_status(url, origin):
    """The status of a raw WebSocket handshake with ``origin`` (None: no Origin header)."""
    host = url.split("://", 1)[1]
    address, port = host.rsplit(":", 1)
    extra = "Origin: %s\r\n" % origin if origin is not None else ""
    with socket.create_connection((address, int(port)), timeout=WAIT) as sock:
        sock.sendall((WS_HANDSHAKE % (host, extra)).encode())
        head = b""
        while b"\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                break
            head += chunk
    return int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else None


@pytest.mark.parametrize("production", MODES)
def test_socketio_admits_the_same_origins_as_http(serving, production):
    pytest.importorskip("fastapi_socketio")
    page = Counted()
    options = {"production": True} if production else {"enable_cors": True, "cors_origins": DEV_ORIGINS}
    web = Web({"": page}, use_socketio_support=True, **options)

    async def main():
        async with serving(web.app) as url:
            own = url  # the origin a page served by this host has
            origins = [None, own, "http://localhost:5173", "http://evil.example", "null"]
            async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                polling = {}
                for origin in origins:
                    headers = {"origin": origin} if origin else {}
                    polling[origin] = await http.get("/ws/socket.io/?EIO=4&transport=polling", headers=headers)
            loop = asyncio.get_running_loop()
            upgrades = {o: await loop.run_in_executor(None, websocket_status, url, o) for o in origins}
            return own, polling, upgrades

    own, polling, upgrades = asyncio.run(main())
    rule = web.origins
    expected = {
        None: True,
        own: True,
        "http://localhost:5173": not production,
        "http://evil.example": False,
        "null": False,
    }
    for origin, admitted in expected.items():
        assert (polling[origin].status_code == 200) is admitted, (origin, polling[origin].text)
        assert (upgrades[origin] == 101) is admitted, (origin, upgrades[origin])
        if origin is not None:  # the rule HTTP's CORS and the write guard use
            assert rule.allows(origin, own.split("://", 1)[1]) is admitted
    assert polling[own].headers.get("access-control-allow-origin") == own
    assert "access-control-allow-origin" not in polling["http://evil.example"].headers


MALFORMED = ['42["x", {bad', "4" + "9" * 5, "42[1,2", "4\x00", "42" + "[" * 100_000 + "]" * 100_000]


def test_malformed_socketio_packets_are_one_log_line_each(serving):
    pytest.importorskip("fastapi_socketio")
    import logging

    web = Web({"": Counted()}, use_socketio_support=True)
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    async def main():
        async with serving(web.app) as url:
            async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                session = "/ws/socket.io/?EIO=4&transport=polling"
                sid = json.loads((await http.get(session)).text[1:])["sid"]
                session += "&sid=" + sid
                assert (await http.post(session, content="40")).status_code == 200  # joins the namespace
                await http.get(session)
                for packet in MALFORMED:
                    answer = await http.post(session, content=packet)
                    assert answer.status_code == 200, answer.text
                # the session still works
                assert (await http.post(session, content='42["ping"]')).status_code == 200

    handler = Collect()
    loggers = [logging.getLogger(name) for name in ("socketio.server", "engineio.server")]
    for log in loggers:
        log.addHandler(handler)
    try:
        asyncio.run(main())
    finally:
        for log in loggers:
            log.removeHandler(handler)
    errors = [r for r in records if r.levelno >= logging.ERROR]
    assert len(errors) == len(MALFORMED)
    for record in errors:
        assert record.exc_info is None
        assert "\n" not in record.getMessage()


# -- bodies without end -------------------------------------------------------------------

MiB = 1 << 20


def memory_of(pid):
    """(resident, peak resident) of a process, in bytes."""
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0]) * 1024
    return values["VmRSS"], values["VmHWM"]


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as refs:
        refs.write("5")  # the peak resident size starts again from the current one


BODY_HEADERS = {
    "json": "application/json",
    "urlencoded": "application/x-www-form-urlencoded",
    "multipart": "multipart/form-data; boundary=XyZ",
}


def body_chunks(kind):
    """Endless chunks of one body of ``kind``: one huge field, or many fields."""
    if kind == "json":
        yield b'{"a": "'
        while True:
            yield b"x" * 65536
    elif kind == "urlencoded":
        field = 0
        while True:  # fields of 1000 KiB, as many as come
            yield b"&f%d=" % field + b"y" * (1000 * 1024)
            field += 1
    else:
        yield b'--XyZ\r\nContent-Disposition: form-data; name="upload"; filename="big.bin"\r\n\r\n'
        while True:
            yield b"\0" * 65536


def send_until_answered(url, kind, total, chunked):
    """POST ``total`` bytes of ``kind`` (chunked, or with its Content-Length),
    reading the answer while sending, as curl does: the answer's bytes, and
    how many body bytes went out."""
    address, port = url.split("://", 1)[1].rsplit(":", 1)
    framing = "Transfer-Encoding: chunked" if chunked else "Content-Length: %d" % total
    head = "POST /anything HTTP/1.1\r\nHost: %s:%s\r\nContent-Type: %s\r\n%s\r\n\r\n" % (
        address,
        port,
        BODY_HEADERS[kind],
        framing,
    )
    answer = b""
    sent = 0
    with socket.create_connection((address, int(port)), timeout=WAIT) as sock:
        sock.sendall(head.encode())
        chunks = body_chunks(kind)
        try:
            while sent < total:
                chunk = next(chunks)[: total - sent]
                sock.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk) if chunked else chunk)
                sent += len(chunk)
                if select.select([sock], [], [], 0)[0]:
                    data = sock.recv(65536)
                    if not data:
                        break
                    answer += data
                    if b"\r\n\r\n" in answer:
                        break  # answered: a client stops sending
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed under the rest of the body
        with contextlib.suppress(ConnectionResetError, socket.timeout):
            while b"\r\n\r\n" not in answer:
                data = sock.recv(65536)
                if not data:
                    break
                answer += data
    return answer, sent


def _reusing_freed_memory():
    """The server's environment under the sanitizer: freed memory reused at
    once, so that its size shows what is kept (the sanitizer's quarantine
    would hold every freed block for a while)."""
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return {}
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}


@pytest.fixture(params=MODES)
def target(request, server_processes):
    """A server of attacker_pages in a process of its own, in each mode."""
    server = server_processes(SERVER, MODE="production" if request.param else "development", **_reusing_freed_memory())
    server.wait_until_answering("/healthz")
    return server


@pytest.mark.parametrize("kind", list(BODY_HEADERS))
@pytest.mark.parametrize(
    "size, chunked",
    [(20 * MiB, True), (100 * MiB, True), (100 * MiB, False)],
    ids=["chunked-20MB", "chunked-100MB", "length-100MB"],
)
def test_a_body_past_the_bound_is_refused_at_once_and_never_kept(target, kind, size, chunked, record_property):
    with httpx.Client(base_url=target.url, timeout=WAIT) as http:  # every parser has run once
        for each, content_type in BODY_HEADERS.items():
            small = {
                "json": b'{"a": 1}',
                "urlencoded": b"a=1",
                "multipart": b'--XyZ\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--XyZ--\r\n',
            }[each]
            assert http.post("/anything", content=small, headers={"content-type": content_type}).status_code == 200
    before, _ = memory_of(target.pid)
    reset_peak(target.pid)
    answer, sent = send_until_answered(target.url, kind, size, chunked)
    after, peak = memory_of(target.pid)
    record_property(
        "memory", "rss %.1f MiB, peak %.1f MiB after %.1f MiB sent" % (before / MiB, peak / MiB, sent / MiB)
    )
    print(
        "%s %s: rss before %.1f MiB, peak %.1f MiB, after %.1f MiB; %.1f MiB sent"
        % (kind, "chunked" if chunked else "length", before / MiB, peak / MiB, after / MiB, sent / MiB)
    )
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]
    assert json.loads(answer.split(b"\r\n\r\n", 1)[1] or b"{}") in ({"detail": "request body too large"}, {})
    assert peak - before < 8 * MiB  # the bound (1 MiB) and its parse, never the body
    assert sent < 20 * MiB  # the server stopped reading: nothing beyond its drain was taken
    with httpx.Client(base_url=target.url, timeout=WAIT) as http:
        assert http.get("/healthz").status_code == 200


# -- a stream whose client leaves -------------------------------------------------------------


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def test_an_endless_stream_that_never_awaits_ends_when_its_client_leaves(target, record_property, capfd):
    with httpx.Client(base_url=target.url, timeout=WAIT) as http:
        with http.stream("GET", "/endless") as response:
            assert response.status_code == 200
            read = 0
            for chunk in response.iter_bytes():
                read += len(chunk)
                if read >= 300_000:
                    break
        # the connection is closed in the middle of the stream
    left = time.monotonic()
    with httpx.Client(base_url=target.url, timeout=WAIT) as http:
        health = http.get("/healthz")
    latency = time.monotonic() - left
    record_property("healthz_after_leaving", latency)
    print("/healthz %.3f s after the client left" % latency)
    assert health.status_code == 200
    assert latency < 1.0
    # the stream is over: the worker idles (a stream still running takes a whole core)
    spent = cpu_seconds(target.pid)
    time.sleep(1.0)
    assert cpu_seconds(target.pid) - spent < 0.5
    target.proc.send_signal(signal.SIGTERM)
    assert target.proc.wait(WAIT) in (0, -signal.SIGTERM)  # ended, by the signal uvicorn passes on
    err = capfd.readouterr().err
    assert "Traceback" not in err
    assert "socket.send() raised exception" not in err  # no write into the dead socket after the first few


def test_sigterm_ends_an_endless_stream_whose_client_stays(target):
    with httpx.Client(base_url=target.url, timeout=WAIT) as http:
        with http.stream("GET", "/endless") as response:
            lines = response.iter_lines()
            assert json.loads(next(lines)) == {"name": "tick", "data": 1}
            target.proc.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + WAIT
            with contextlib.suppress(httpx.TransportError):
                for _ in lines:  # the rest, up to the terminating chunk
                    assert time.monotonic() < deadline, "the stream goes on after SIGTERM"
    assert target.proc.wait(WAIT) in (0, -signal.SIGTERM)  # ended, by the signal uvicorn passes on


# -- clients that send slowly ----------------------------------------------------------------

TIMEOUT = 1.0  # the servers' request_timeout here
SLOW = {
    "nothing at all": [b""],
    "headers a byte at a time": [b"G", b"E", b"T", b" ", b"/", b" ", b"H", b"T", b"T", b"P", b"/", b"1", b".", b"1"]
    + [b"\r\nX-A: " + b"a"] * 40,
    "a short body, then nothing": [
        b'POST /anything HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"a"',
        b" ",
    ],
}


@pytest.fixture(params=MODES)
def strict_target(request, server_processes):
    server = server_processes(
        SERVER, MODE="production" if request.param else "development", REQUEST_TIMEOUT=str(TIMEOUT)
    )
    server.wait_until_answering("/healthz")
    return server


def test_slow_clients_are_cut_after_the_request_timeout(strict_target):
    address, port = "127.0.0.1", strict_target.port
    clients = []
    try:
        for name, pieces in SLOW.items():
            for _ in range(10):
                sock = socket.create_connection((address, port), timeout=WAIT)
                sock.setblocking(False)
                clients.append((name, sock, list(pieces)))
        opened = time.monotonic()
        closed = {}
        answers = {}
        # each client sends a piece every 50 ms, never pausing longer: only the
        # deadline of the whole headers (or body) can end it
        deadline = opened + TIMEOUT + WAIT
        while len(closed) < len(clients) and time.monotonic() < deadline:
            for index, (name, sock, pieces) in enumerate(clients):
                if index in closed:
                    continue
                if pieces:
                    with contextlib.suppress(OSError):
                        sock.send(pieces.pop(0))
                else:
                    with contextlib.suppress(OSError):
                        sock.send(b"a" if name != "nothing at all" else b"")
                try:
                    data = sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                answers[index] = answers.get(index, b"") + data
                if not data:
                    closed[index] = time.monotonic() - opened
            time.sleep(0.05)
        with httpx.Client(base_url=strict_target.url, timeout=WAIT) as http:
            assert http.get("/healthz").status_code == 200  # the others are served meanwhile
    finally:
        for _, sock, _ in clients:
            sock.close()
    assert len(closed) == len(clients), "%d of %d still open" % (len(clients) - len(closed), len(clients))
    for index, after in closed.items():
        name = clients[index][0]
        assert TIMEOUT * 0.9 <= after <= TIMEOUT + WAIT / 2, (name, after)
        assert answers[index].startswith(b"HTTP/1.1 408 "), (name, answers[index][:100])


def test_a_websocket_outlives_the_request_timeout(strict_target):
    # the deadlines are a request's: once the connection is a WebSocket's, they are over
    socketio = pytest.importorskip("socketio")

    async def main():
        client = socketio.AsyncClient(reconnection=False)
        await client.connect(
            strict_target.url, socketio_path="/ws/socket.io", transports=["websocket"], wait_timeout=WAIT
        )
        try:
            await asyncio.sleep(3 * TIMEOUT)
            return client.connected
        finally:
            await client.disconnect()

    assert asyncio.run(main())


def test_a_client_that_sends_in_time_is_not_cut(strict_target):
    # a request whose pieces arrive well within the timeout, several on one connection
    with socket.create_connection(("127.0.0.1", strict_target.port), timeout=WAIT) as sock:
        for _ in range(3):
            for piece in (
                b"POST /anything HTTP/1.1\r\nHost: x\r\n",
                b"Content-Type: application/json\r\n",
                b"Content-Length: 8\r\n\r\n",
                b'{"a": 1}',
            ):
                sock.sendall(piece)
                time.sleep(TIMEOUT / 5)
            answer = b""
            while not answer.endswith(b"}"):
                data = sock.recv(65536)
                assert data, answer
                answer += data
            assert answer.startswith(b"HTTP/1.1 200 "), answer
