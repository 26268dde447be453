"""The web host (corvane.merrow) at its edge: arguments, bodies and encodings.

A ``Web`` of one page runs under uvicorn on a loopback port, in development
and in production mode, and is called over HTTP with httpx.
"""

import asyncio
import json
from typing import Optional

import pytest
from starlette.responses import StreamingResponse

from corvane.fields.cards import ColumnCard, TextCard
from corvane.fields.common.lazy import LazyCard
from corvane.lanthorn import AsyncPage
from corvane.merrow import Web
from corvane.tidings import SocketIOEvent

httpx = pytest.importorskip("httpx")

WAIT = 10  # seconds: upper bound for any answer
MODES = [pytest.param(False, id="development"), pytest.param(True, id="production")]


class HostPage(AsyncPage):
    fields = ColumnCard(TextCard("title", "Host"), LazyCard(TextCard("greeting", "...")))

    def __init__(self):
        super().__init__()
        self.register_ajax("/stream", self.stream, method="GET")
        self.register_ajax("/echo", self.echo, method="GET")
        self.register_ajax("/broken", self.broken, method="GET")
        self.register_ajax("/notify", self.notify)

    async def get_content(self, who: str = "visitor", **kwargs):
        return self.fill(self.fields, {"greeting": {"text": "Hello, %s!" % who}})

    async def process(self, name: str):
        return {"processed": name}

    def stream(self, count: int = 3):
        async def events():
            for step in range(count):
                yield SocketIOEvent("step", step)

        return self.create_ajax_event_streaming(events())

    def echo(self, text: str, times: int = 1):
        return {"echo": text * times}

    def broken(self):
        raise ValueError("broken on purpose")

    async def notify(self, message: str, sid: Optional[str] = None):
        return {"message": message, "sid": sid}


@pytest.fixture(params=MODES)
def call(request, serving):
    """call(method, path, **httpx_kwargs) on a fresh, compiled page's host."""
    page = HostPage()
    page.compile("data")
    web = Web({"": page}, production=request.param)

    def calling(method, path, **kwargs):
        async def main():
            async with serving(web.app) as url:
                async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                    return await http.request(method, path, **kwargs)

        return asyncio.run(main())

    return calling


REFUSED = [
    ("GET", "/stream", {"params": {"count": "abc"}}, "count"),
    ("GET", "/stream", {"params": {"bogus": "1"}}, "bogus"),
    ("GET", "/echo", {}, "text"),  # missing
    ("GET", "/echo", {"params": {"text": "a", "times": "many"}}, "times"),
    ("POST", "/notify", {"json": {"message": 5}}, "message"),
    ("POST", "/notify", {"json": {"message": "hi", "extra": True}}, "extra"),
    ("POST", "/notify", {"json": {"sid": None}}, "message"),
    ("POST", "/", {"json": {"name": 3}}, "name"),
]


@pytest.mark.parametrize("method, path, kwargs, argument", REFUSED)
def test_arguments_the_handler_cannot_take_are_422_naming_them(call, capfd, method, path, kwargs, argument):
    response = call(method, path, **kwargs)
    assert response.status_code == 422
    body = response.json()
    assert [e["argument"] for e in body["errors"]] == [argument]
    assert argument in body["detail"]
    err = capfd.readouterr().err
    assert "Traceback" not in err and "ERROR" not in err


ACCEPTED = [
    ("GET", "/echo", {"params": {"text": "ab", "times": "2"}}, {"echo": "abab"}),
    ("POST", "/notify", {"json": {"message": "hi"}}, {"message": "hi", "sid": None}),
    ("POST", "/notify", {"data": {"message": "from a form", "sid": "s1"}}, {"message": "from a form", "sid": "s1"}),
    ("POST", "/notify", {"files": {"message": (None, "multipart")}}, {"message": "multipart", "sid": None}),
    ("POST", "/", {"data": {"name": "form"}}, {"processed": "form"}),
]


@pytest.mark.parametrize("method, path, kwargs, expected", ACCEPTED)
def test_query_json_and_form_arguments_reach_the_handler(call, method, path, kwargs, expected):
    response = call(method, path, **kwargs)
    assert response.status_code == 200, response.text
    assert response.json() == expected


def test_failure_inside_a_handler_is_a_500_with_its_traceback_logged(call, capfd):
    assert call("GET", "/broken").status_code == 500
    err = capfd.readouterr().err
    assert "Traceback (most recent call last)" in err
    assert "ValueError: broken on purpose" in err


def test_compiled_events_and_streams_are_the_events_json(call):
    events = [SocketIOEvent("corvupdate", {"target": "greeting", "data": {"text": "Hello, Ada!"}})]
    response = call("GET", "/", params={"who": "Ada"})
    assert response.status_code == 200
    assert response.headers["content-type"] == "application/json"
    assert response.json() == [json.loads(e.to_json()) for e in events]

    stream = call("GET", "/stream", params={"count": "2"})
    assert stream.text == "".join(SocketIOEvent("step", i).to_json() + "\n" for i in range(2))


def test_production_sends_event_lists_as_their_own_json_text(serving):
    page = HostPage()
    page.compile("data")
    web = Web({"": page}, production=True)

    async def main():
        async with serving(web.app) as url:
            async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                return (await http.get("/", params={"who": "Ada"})).text, await page.get_compiled_events(who="Ada")

    text, events = asyncio.run(main())
    assert text == "[" + ",".join(e.to_json() for e in events) + "]"


def test_several_workers_need_a_redis_url(monkeypatch):
    from corvane.merrow import serve

    monkeypatch.delenv("CORVANE_REDIS_URL", raising=False)
    with pytest.raises(ValueError, match="redis_url"):
        serve("workers_app:web", workers=2)


class Greeting(StreamingResponse):
    """A stream that sends itself its own way, as sse-starlette's responses do."""

    async def __call__(self, scope, receive, send):
        await send({"type": "http.response.start", "status": 200, "headers": [(b"x-sent-by", b"subclass")]})
        await send({"type": "http.response.body", "body": b"hello from the subclass", "more_body": False})


@pytest.mark.parametrize("production", MODES)
def test_a_streaming_response_subclass_goes_out_as_it_sends_itself(serving, production):
    page = HostPage()
    page.register_ajax("/greeting", lambda: Greeting(iter([b"not this"])), method="GET")
    web = Web({"": page}, production=production)

    async def main():
        # with its lifespan, so that the host's stops watch the stream
        async with serving(web.app, lifespan="on") as url:
            async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                return await http.get("/greeting")

    answer = asyncio.run(main())
    assert (answer.status_code, answer.headers["x-sent-by"], answer.text) == (
        200,
        "subclass",
        "hello from the subclass",
    )


@pytest.mark.parametrize(
    "result",
    [
        [1, "a", {"b": 2}],  # no events at all
        [SocketIOEvent("corvupdate", {"target": "t"}), {"plain": "dict"}],  # events and something else
        [],
    ],
    ids=["plain", "mixed", "empty"],
)
@pytest.mark.parametrize("production", MODES)
def test_a_handler_returning_a_list_of_anything_answers_its_json(serving, production, result):
    page = HostPage()
    page.register_ajax("/listed", lambda: result, method="GET")
    web = Web({"": page}, production=production)

    async def main():
        async with serving(web.app) as url:
            async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                return await http.get("/listed")

    answer = asyncio.run(main())
    assert answer.status_code == 200, answer.text
    assert answer.headers["content-type"] == "application/json"
    from fastapi.encoders import jsonable_encoder

    assert answer.json() == json.loads(json.dumps(jsonable_encoder(result)))


@pytest.mark.parametrize("production", MODES)
def test_a_stream_asked_for_while_the_server_stops_is_a_503(serving, production):
    page = HostPage()
    started = []

    def stream():
        async def events():
            started.append(True)
            yield SocketIOEvent("step", 0)

        return page.create_ajax_event_streaming(events())

    page.register_ajax("/late", stream, method="GET")
    web = Web({"": page}, production=production)

    async def main():
        async with serving(web.app, lifespan="on") as url:
            web.stop.event.set()  # as the stop signals do
            async with httpx.AsyncClient(base_url=url, timeout=WAIT) as http:
                return await http.get("/late")

    answer = asyncio.run(main())
    assert answer.status_code == 503
    assert answer.json() == {"detail": "server stopping"}
    assert started == []  # its source never began
