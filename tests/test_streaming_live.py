"""Event streams over HTTP: AsyncPage.create_ajax_event_streaming.

Live tests serve the streaming response from a FastAPI route with uvicorn on
a loopback port and read it with httpx line by line; the disconnect test runs
the server in a subprocess to watch its standard error. The unit tests drive
``response.body_iterator`` directly.
"""

import asyncio
import json
import queue
import subprocess
import sys
import textwrap
import threading

import pytest

from corvane.lanthorn import AsyncPage
from corvane.tidings import SocketIOEvent

WAIT = 10  # seconds: upper bound for any single line or message to arrive

CANCELLED = "Streaming cancelled by client"


def line_of(event):
    return event.to_json() + "\n"


# -- in-process server ---------------------------------------------------------


def stream_app(make_source):
    from fastapi import FastAPI

    app = FastAPI()

    @app.get("/stream")
    async def stream():
        return AsyncPage.create_ajax_event_streaming(make_source())

    return app


def test_first_line_arrives_before_the_source_makes_the_second_event(serving):
    httpx = pytest.importorskip("httpx")
    produced = []

    async def main():
        gate = asyncio.Event()

        async def source():
            produced.append("first")
            yield SocketIOEvent("progress", {"step": 1})
            await gate.wait()
            produced.append("second")
            yield SocketIOEvent("progress", {"step": 2})

        async with serving(stream_app(source)) as url:
            async with httpx.AsyncClient(timeout=WAIT) as client:
                async with client.stream("GET", url + "/stream") as response:
                    assert response.status_code == 200
                    assert response.headers["content-type"] == "text/plain; charset=utf-8"
                    assert response.headers["cache-control"] == "no-cache"
                    assert response.headers["x-accel-buffering"] == "no"
                    lines = response.aiter_lines()
                    first = await asyncio.wait_for(anext(lines), WAIT)
                    assert json.loads(first) == {"name": "progress", "data": {"step": 1}}
                    assert produced == ["first"]
                    gate.set()
                    rest = [line async for line in lines]
        assert [json.loads(line) for line in rest] == [{"name": "progress", "data": {"step": 2}}]
        assert produced == ["first", "second"]

    asyncio.run(main())


def test_failing_source_ends_body_and_logs_traceback(serving, capfd):
    httpx = pytest.importorskip("httpx")

    async def source():
        yield SocketIOEvent("row", 1)
        yield SocketIOEvent("row", 2)
        raise ValueError("source broke after two rows")

    async def main():
        async with serving(stream_app(source)) as url:
            async with httpx.AsyncClient(timeout=WAIT) as client:
                response = await client.get(url + "/stream")
        return response

    response = asyncio.run(main())
    assert response.status_code == 200
    assert response.text == line_of(SocketIOEvent("row", 1)) + line_of(SocketIOEvent("row", 2))
    err = capfd.readouterr().err
    assert "Traceback (most recent call last)" in err
    assert "ValueError: source broke after two rows" in err


SERVER_SCRIPT = textwrap.dedent(
    """
    import asyncio, socket, sys
    import uvicorn
    from fastapi import FastAPI
    from corvane.lanthorn import AsyncPage
    from corvane.tidings import SocketIOEvent

    app = FastAPI()

    @app.get("/stream")
    async def stream():
        async def source():
            yield SocketIOEvent("tick", 1)
            await asyncio.Event().wait()  # never comes: the client leaves first
            yield SocketIOEvent("tick", 2)
        return AsyncPage.create_ajax_event_streaming(source())

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)  # accept connections from now on: the port is announced next
    print(sock.getsockname()[1], flush=True)
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
    asyncio.run(server.serve(sockets=[sock]))
    """
)


def line_reader(stream):
    """Queue the lines of ``stream`` from a background thread, which closes
    it at its end; returns the queue and the thread."""
    lines = queue.Queue()

    def pump():
        with stream:  # closed by the one thread that reads it
            for line in stream:
                lines.put(line)
        lines.put(None)

    thread = threading.Thread(target=pump, daemon=True)
    thread.start()
    return lines, thread


def wait_for_line(lines, wanted):
    seen = []
    while True:
        line = lines.get(timeout=WAIT)
        if line is None:
            pytest.fail("stream ended without %r; got %r" % (wanted, seen))
        seen.append(line)
        if line.rstrip("\n") == wanted:
            return seen


def test_client_disconnect_mid_stream_is_reported_by_the_server(tmp_path):
    httpx = pytest.importorskip("httpx")
    pytest.importorskip("uvicorn")
    script = tmp_path / "stream_server.py"
    script.write_text(SERVER_SCRIPT)
    proc = subprocess.Popen(
        [sys.executable, str(script)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
    )
    reader = None
    try:
        port = int(proc.stdout.readline())
        errors, reader = line_reader(proc.stderr)
        with httpx.Client(timeout=WAIT) as client:
            with client.stream("GET", "http://127.0.0.1:%d/stream" % port) as response:
                first = next(response.iter_lines())
                assert json.loads(first) == {"name": "tick", "data": 1}
            # leaving the block closes the connection in the middle of the stream
        seen = wait_for_line(errors, CANCELLED)
        assert not any("Traceback" in line for line in seen)
    finally:
        proc.terminate()
        proc.wait(WAIT)
        if reader is not None:
            reader.join(WAIT)  # its end of the standard error: closed by it
        else:
            proc.stderr.close()
        proc.stdout.close()


# -- unit checks over body_iterator ------------------------------------------------


async def events_from(items):
    for item in items:
        yield item


async def body_of(response):
    return [chunk async for chunk in response.body_iterator]


class BytesEvent:
    def to_json(self):
        return b'{"name": "raw"}'


THREE = [SocketIOEvent("a", 1), SocketIOEvent("b", {"x": [1, 2]}), SocketIOEvent("c", "\u00e9")]


@pytest.mark.parametrize(
    "source, chunks, error",
    [
        (lambda: events_from(THREE), [line_of(e) for e in THREE], None),
        (lambda: events_from([]), [], None),
        (lambda: list(THREE), [], "TypeError"),
        (lambda: iter(THREE), [], "TypeError"),
        (
            lambda: events_from([THREE[0], BytesEvent(), THREE[1]]),
            [line_of(THREE[0])],
            "TypeError",
        ),
    ],
    ids=["three-events", "empty", "list", "plain-iterator", "bytes-to_json"],
)
def test_body_chunks(source, chunks, error, capsys):
    response = AsyncPage.create_ajax_event_streaming(source())
    assert asyncio.run(body_of(response)) == chunks
    err = capsys.readouterr().err
    if error is None:
        assert err == ""
    else:
        # print_exc output: the exception line comes last (a traceback header
        # precedes it only when Python frames were involved)
        assert err.splitlines()[-1].startswith(error + ": ")


def test_response_shape():
    response = AsyncPage.create_ajax_event_streaming(event_generator=events_from([]))
    assert type(response).__name__ == "StreamingResponse"
    assert response.media_type == "text/plain"
    assert response.status_code == 200
    names = [name for name, _ in response.raw_headers]
    assert names[:2] == [b"cache-control", b"x-accel-buffering"]
    assert response.headers["cache-control"] == "no-cache"
    assert response.headers["x-accel-buffering"] == "no"
    asyncio.run(body_of(response))


def test_source_is_not_started_before_the_body_is_read():
    started = []

    async def source():
        started.append(True)
        yield SocketIOEvent("a", 1)

    response = AsyncPage.create_ajax_event_streaming(source())
    assert started == []
    assert asyncio.run(body_of(response)) == [line_of(SocketIOEvent("a", 1))]
    assert started == [True]


def test_cancelling_the_consumer_while_the_source_waits(capsys):
    async def main():
        waiting = asyncio.Event()

        async def source():
            yield SocketIOEvent("a", 1)
            waiting.set()
            await asyncio.Event().wait()
            yield SocketIOEvent("b", 2)

        response = AsyncPage.create_ajax_event_streaming(source())
        received = []

        async def consume():
            async for chunk in response.body_iterator:
                received.append(chunk)

        task = asyncio.create_task(consume())
        await asyncio.wait_for(waiting.wait(), WAIT)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        return received

    assert asyncio.run(main()) == [line_of(SocketIOEvent("a", 1))]
    assert capsys.readouterr().err == CANCELLED + "\n"


def test_closing_the_body_early_prints_nothing(capsys):
    async def main():
        response = AsyncPage.create_ajax_event_streaming(events_from(THREE))
        body = response.body_iterator
        first = await anext(body)
        await body.aclose()
        return first

    assert asyncio.run(main()) == line_of(THREE[0])
    assert capsys.readouterr().err == ""
