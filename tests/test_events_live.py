"""Client events of a page: reload, alert, hint and emitted event lists.

The live tests run a real python-socketio server under uvicorn on a loopback
port, make it the page's ``io`` and listen with a real ``socketio.AsyncClient``.
The recording-manager tests pin the exact calls a page makes on its manager.
"""

import asyncio
import contextlib

import pytest

from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.lanthorn import AsyncPage
from corvane.tidings import AlertType, SocketIOEvent

WAIT = 10  # seconds: upper bound for any single event to arrive

ALERT = AlertType.DEFAULT.value


def make_page_class():
    """A fresh page class with its own card tree (compilation patches the root)."""

    class EventsPage(AsyncPage):
        fields = ColumnCard(
            TextCard("title", "Events"),
            TextInputCard("who", label="Your name"),
            LazyCard(TextCard("greeting", "...")),
            LazyCard(TextCard("clock", "")),
        )

        async def get_content(self, **kwargs):
            return self.fill(
                self.fields,
                {"greeting": {"text_value": "hello"}, "clock": {"now": 3}},
            )

    return EventsPage


# -- live server -------------------------------------------------------------


@contextlib.asynccontextmanager
async def socketio_server(serving):
    """A python-socketio AsyncServer served by uvicorn on a free loopback port."""
    socketio = pytest.importorskip("socketio")
    sio = socketio.AsyncServer(async_mode="asgi")
    async with serving(socketio.ASGIApp(sio)) as url:
        yield sio, url


class Listener:
    """A socketio.AsyncClient that queues every event it receives."""

    NAMES = ("corvreload", ALERT, "corvhint", "corvupdate", "marker", "note")

    def __init__(self):
        import socketio

        self.client = socketio.AsyncClient()
        self.events = asyncio.Queue()
        for name in self.NAMES:
            self.client.on(name, self._recorder(name))

    def _recorder(self, name):
        async def record(data):
            await self.events.put((name, data))

        return record

    async def connect(self, url):
        await self.client.connect(url, wait_timeout=WAIT)
        return self

    @property
    def sid(self):
        return self.client.get_sid("/")

    async def next(self):
        return await asyncio.wait_for(self.events.get(), WAIT)


@pytest.fixture
def run_live(serving):
    """run_live(body): run ``body(page, sio, listener, url)`` against a live server."""
    return lambda body: asyncio.run(_live(serving, body))


async def _live(serving, body):
    async with socketio_server(serving) as (sio, url):
        page = make_page_class()()
        page.io = sio
        listener = await Listener().connect(url)
        try:
            await body(page, sio, listener, url)
        finally:
            await listener.client.disconnect()


def test_builtin_events_reach_a_real_client(run_live, capsys):
    field = make_page_class().fields.cards[1]

    async def body(page, sio, listener, url):
        await page.reload()
        assert await listener.next() == ("corvreload", {})
        await page.alert("Saved")
        assert await listener.next() == (ALERT, {"message": "Saved"})
        await page.hint(field, "Tell us your name")
        assert await listener.next() == (
            "corvhint",
            {"message": "Tell us your name", "target": "who"},
        )

    run_live(body)
    assert capsys.readouterr().out == ("Reload: \nAlert:  Saved %s\nHINT:  %s Tell us your name\n" % (ALERT, field))


def test_emitted_event_list_arrives_with_payloads(run_live):
    async def body(page, sio, listener, url):
        events = [
            SocketIOEvent("note", {"text": "first"}),
            SocketIOEvent("note", ["second", 2]),
            SocketIOEvent("marker", "third"),
        ]
        await page.emit(events)
        received = [await listener.next() for _ in events]
        # gather starts the three sends together; one client sees them in order
        assert received == [(e.name, e.data) for e in events]

        await page.emit(SocketIOEvent("note", {"single": True}))
        assert await listener.next() == ("note", {"single": True})

    run_live(body)


def test_compiled_update_events_are_emitted(run_live):
    async def body(page, sio, listener, url):
        page.compile("data")
        await page.emit(await page.get_compiled_events())
        got = sorted([await listener.next(), await listener.next()], key=repr)
        assert got == sorted(
            [
                ("corvupdate", {"target": "greeting", "data": {"textValue": "hello"}}),
                ("corvupdate", {"target": "clock", "data": {"now": 3}}),
            ],
            key=repr,
        )

    run_live(body)


def test_to_targets_one_client_only(run_live):
    async def body(page, sio, listener, url):
        other = await Listener().connect(url)
        try:
            await page.alert("only you", to=listener.sid)
            await page.emit([SocketIOEvent("note", 1)], to=listener.sid)
            await page.reload(to=listener.sid)
            await page.emit(SocketIOEvent("marker", "everyone"))

            assert [await listener.next() for _ in range(4)] == [
                (ALERT, {"message": "only you"}),
                ("note", 1),
                ("corvreload", {}),
                ("marker", "everyone"),
            ]
            # the other client's first event is the broadcast marker
            assert await other.next() == ("marker", "everyone")
        finally:
            await other.client.disconnect()

    run_live(body)


# -- recording manager ----------------------------------------------------------


class RecordingIO:
    """Records each emit call; returns an awaitable finished at once (or later)."""

    def __init__(self, deferred=False):
        self.calls = []
        self.futures = []
        self.deferred = deferred

    def emit(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        future = asyncio.get_running_loop().create_future()
        self.futures.append(future)
        if not self.deferred:
            future.set_result("ignored")
        return future


class Field:
    name = "who"

    def __str__(self):
        return "<field who>"


def recorded_page(**io_kwargs):
    page = make_page_class()()
    page.io = RecordingIO(**io_kwargs)
    return page


@pytest.mark.parametrize(
    "call, expected_calls, printed",
    [
        (lambda p: p.reload(), [(("corvreload", {}), {"to": None})], "Reload: \n"),
        (lambda p: p.reload("room1"), [(("corvreload", {}), {"to": "room1"})], "Reload: \n"),
        (
            lambda p: p.alert("Saved"),
            [((ALERT, {"message": "Saved"}), {"to": None})],
            "Alert:  Saved %s\n" % ALERT,
        ),
        (
            lambda p: p.alert("Careful", AlertType.WARNING, to="sid9"),
            [((AlertType.WARNING.value, {"message": "Careful"}), {"to": "sid9"})],
            "Alert:  Careful %s\n" % AlertType.WARNING.value,
        ),
        (
            lambda p: p.hint(Field(), "Required", "sid2"),
            [(("corvhint", {"message": "Required", "target": "who"}), {"to": "sid2"})],
            "HINT:  <field who> Required\n",
        ),
        (
            lambda p: p.emit(SocketIOEvent("note", {"a": 1})),
            [(("note", {"a": 1}), {"to": None})],
            "",
        ),
        (
            lambda p: p.emit(
                [SocketIOEvent("a", 1), SocketIOEvent("b", [2]), SocketIOEvent("c", None)],
                to="room",
            ),
            [
                (("a", 1), {"to": "room"}),
                (("b", [2]), {"to": "room"}),
                (("c", None), {"to": "room"}),
            ],
            "",
        ),
        (lambda p: p.emit([]), [], ""),
    ],
)
def test_exact_manager_calls_and_printed_lines(call, expected_calls, printed, capsys):
    async def main():
        page = recorded_page()
        assert await call(page) is None
        return page.io.calls

    calls = asyncio.run(main())
    assert calls == expected_calls
    assert capsys.readouterr().out == printed


def test_hint_payload_keys_in_order():
    async def main():
        page = recorded_page()
        await page.hint(Field(), "m")
        return page.io.calls[0][0][1]

    assert list(asyncio.run(main())) == ["message", "target"]


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.reload(),
        lambda p: p.alert("x"),
        lambda p: p.hint(Field(), "x"),
        lambda p: p.emit(SocketIOEvent("a", 1)),
        lambda p: p.emit([]),
    ],
)
def test_no_manager_refuses_and_prints_nothing(call, capsys):
    page = make_page_class()()
    assert page.io is None
    coro = call(page)
    with pytest.raises(RuntimeError, match="^SocketIO not supported!$"):
        asyncio.run(coro)
    assert capsys.readouterr() == ("", "")


class Text(str):
    pass


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.alert(5),
        lambda p: p.alert(Text("subclass")),
        lambda p: p.alert(None),
        lambda p: p.alert("ok", to=5),
        lambda p: p.hint(Field(), 5),
        lambda p: p.hint(Field(), "ok", to=b"sid"),
        lambda p: p.reload(to=1),
        lambda p: p.emit(SocketIOEvent("a", 1), to=Text("room")),
    ],
)
def test_bad_argument_types_raise_at_call_time(call):
    page = recorded_page()
    with pytest.raises(TypeError):
        call(page)  # raised by the call itself: no coroutine is made
    assert page.io.calls == []


def test_tuple_of_events_is_a_single_event():
    async def main():
        page = recorded_page()
        with pytest.raises(AttributeError):
            await page.emit((SocketIOEvent("a", 1), SocketIOEvent("b", 2)))
        return page.io.calls

    assert asyncio.run(main()) == []


def test_emit_runs_sends_concurrently_and_awaits_all():
    async def main():
        page = recorded_page(deferred=True)
        events = [SocketIOEvent(n, i) for i, n in enumerate("abc")]
        task = asyncio.create_task(page.emit(events))
        while len(page.io.calls) < 3:
            assert not task.done()
            await asyncio.sleep(0)
        # all three sends started before any of them finished
        assert all(not f.done() for f in page.io.futures)
        assert [c[0] for c in page.io.calls] == [("a", 0), ("b", 1), ("c", 2)]
        for future in reversed(page.io.futures):
            assert not task.done()
            future.set_result(None)
            await asyncio.sleep(0)
            await asyncio.sleep(0)
        assert await asyncio.wait_for(task, WAIT) is None

    asyncio.run(main())


def test_failing_send_propagates_from_emit_and_alert(capsys):
    class Boom(Exception):
        pass

    class FailingIO:
        def __init__(self):
            self.calls = 0

        async def _fail(self):
            raise Boom("send failed")

        def emit(self, *args, **kwargs):
            self.calls += 1
            return self._fail()

    async def main():
        page = make_page_class()()
        page.io = FailingIO()
        with pytest.raises(Boom):
            await page.emit([SocketIOEvent("a", 1), SocketIOEvent("b", 2)])
        with pytest.raises(Boom):
            await page.alert("x")
        return page.io.calls

    assert asyncio.run(main()) == 3
    assert capsys.readouterr().out == "Alert:  x %s\n" % ALERT


def test_list_subclass_is_a_list_of_events_and_a_false_manager_counts():
    class Events(list):
        pass

    class FalseIO(RecordingIO):
        def __bool__(self):
            return False

    async def main():
        page = make_page_class()()
        page.io = FalseIO()
        await page.emit(Events([SocketIOEvent("a", 1), SocketIOEvent("b", 2)]))
        await page.reload()
        return page.io.calls

    assert asyncio.run(main()) == [
        (("a", 1), {"to": None}),
        (("b", 2), {"to": None}),
        (("corvreload", {}), {"to": None}),
    ]


def test_record_without_data_stops_emit_before_any_send_is_awaited():
    class NoData:
        name = "broken"

    async def main():
        page = recorded_page(deferred=True)
        with pytest.raises(AttributeError):
            await page.emit([SocketIOEvent("a", 1), NoData()])
        return page.io.calls, page.io.futures

    calls, futures = asyncio.run(main())
    assert calls == [(("a", 1), {"to": None})]
    assert not futures[0].done()  # made, but never awaited


def test_manager_is_read_before_the_arguments(capsys):
    # Each send reads the page's manager, then what it sends, then calls the
    # manager's emit.
    log = []

    def logged(label, value):
        return property(lambda self: log.append(label) or value)

    class Manager:
        def __getattr__(self, name):
            log.append("io." + name)

            async def send(*args, **kwargs):
                log.append("sent")

            return send

    class Page(AsyncPage):
        io = property(lambda self: log.append("page.io") or Manager(), lambda self, value: None)

    Record = type("Record", (), {"name": logged("name", "n"), "data": logged("data", {})})
    Kind = type("Kind", (), {"value": logged("value", "corvalert")})
    Target = type("Target", (), {"name": logged("target", "who")})
    cases = [
        (lambda p: p.emit(Record()), ["page.io", "page.io", "name", "data", "io.emit", "sent"]),
        (
            lambda p: p.emit([Record(), Record()]),
            ["page.io"] + ["page.io", "name", "data", "io.emit"] * 2 + ["sent"] * 2,
        ),
        (lambda p: p.alert("m", Kind()), ["page.io", "value", "page.io", "value", "io.emit", "sent"]),
        (lambda p: p.hint(Target(), "m"), ["page.io", "page.io", "target", "io.emit", "sent"]),
        (lambda p: p.reload(), ["page.io", "page.io", "io.emit", "sent"]),
    ]
    for call, expected in cases:
        log.clear()
        asyncio.run(call(Page()))
        assert log == expected
    capsys.readouterr()
