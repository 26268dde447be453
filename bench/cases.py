"""The timed operations of the benchmark suite, each beside its reference.

Every case builds its fixtures, checks that the runtime gives the same result
as its reference (so that a broken build cannot look fast) and returns pyperf
time functions: ``time_func(loops) -> seconds`` for ``loops`` operations.

A reference is either a floor (kind "F": the least the operation can cost,
the work it delegates done directly) or a plain-Python baseline (kind "B":
the same algorithm written in Python). The four call-through paths (fill,
get_content, streaming, emit) also have a "cfloor" variant: the same
operation through bench/cfloor, the least a C extension can do for it. The
runtime and its references run the same loop in the same process, so loop
overhead is in all of them.
"""

import asyncio
import importlib
import itertools
import sys
from dataclasses import dataclass
from time import perf_counter
from typing import Callable, Optional
from urllib.parse import quote

from corvane.fields.card import Card, InputCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.inputs.base import InputField
from corvane.fields.legacy import Form
from corvane.lanthorn import AsyncPage, Compilation
from corvane.tidings import SocketIOEvent

repeat = itertools.repeat

cfloor = None  # the C floor module, once load_cfloor() found it


def load_cfloor(directory):
    """Import bench/cfloor as built by scripts/bench.sh into ``directory``."""
    global cfloor
    sys.path.insert(0, directory)
    try:
        cfloor = importlib.import_module("cfloor")
    finally:
        sys.path.remove(directory)
    # Read from its globals at each call, as the runtime does.
    cfloor.Card, cfloor.InputField, cfloor.InputCard = Card, InputField, InputCard
    return cfloor


class EchoCard(Card):
    """A card whose ``fill`` hands the data back, as a compiled page's does."""

    def fill(self, data, inplace=False, generate=True):
        return data


class EchoInput(InputField):
    """A legacy input field whose ``parse`` returns the submitted value."""

    def parse(self, value):
        return value


class EchoLazy(LazyCard):
    """A lazy card whose update event is its payload."""

    def create_update_event(self, payload):
        return payload


class Page(AsyncPage):
    fields = EchoCard()


def py_camel(s):
    """The plain-Python snake_case to camelCase one-liner."""
    parts = s.split("_")
    return parts[0] + "".join(p.capitalize() for p in parts[1:])


def timed(call, arg):
    """A time function calling ``call(arg)`` ``loops`` times."""

    def time_func(loops):
        t0 = perf_counter()
        for _ in repeat(None, loops):
            call(arg)
        return perf_counter() - t0

    return time_func


# -- 1. AsyncPage.fill on a card ----------------------------------------------


def case_fill():
    card, data = EchoCard(), {"title": "hello"}
    fill = AsyncPage.fill

    def runtime(loops):
        t0 = perf_counter()
        for _ in repeat(None, loops):
            fill(card, data)
        return perf_counter() - t0

    def floor(loops):
        t0 = perf_counter()
        for _ in repeat(None, loops):
            card.fill(data, inplace=False, generate=True)
        return perf_counter() - t0

    assert fill(card, data) is card.fill(data, inplace=False, generate=True) is data
    timers = {"runtime": runtime, "reference": floor}
    if cfloor:
        cfill = cfloor.fill

        def c_floor(loops):
            t0 = perf_counter()
            for _ in repeat(None, loops):
                cfill(card, data)
            return perf_counter() - t0

        assert cfill(card, data) is data
        timers["cfloor"] = c_floor
    return timers


# -- 2. AsyncPage.parse on a legacy container ---------------------------------


def py_parse(fields, data, strict=True):
    """The legacy walk of ``parse`` as a plain Python loop."""
    if type(data) is not dict:
        raise TypeError("data must be a dict")
    key2field = {}
    for child in fields.children():
        if isinstance(child, (InputField, InputCard)):
            key2field[child.name] = child
    for key in list(data):
        if key not in key2field:
            del data[key]
            continue
        try:
            data[key] = key2field[key].parse(data[key])
        except Exception:
            if strict:
                raise
            data[key] = None
    return data


def case_parse():
    form = Form([EchoInput("field_%d" % i) for i in range(20)])
    # 10 submitted keys: 8 claimed by input fields, 2 that no field claims.
    submitted = {"field_%d" % i: "value %d" % i for i in range(0, 16, 2)}
    submitted.update(csrf_token="t", unknown="u")
    parse = AsyncPage.parse
    copy = submitted.copy

    def make(fn):
        def time_func(loops):
            t0 = perf_counter()
            for _ in repeat(None, loops):
                fn(form, copy())
            return perf_counter() - t0

        return time_func

    def copy_only(loops):
        t0 = perf_counter()
        for _ in repeat(None, loops):
            copy()
        return perf_counter() - t0

    data = copy()
    assert parse(form, data) is data
    assert data == py_parse(form, copy()) and len(data) == 8
    timers = {"runtime": make(parse), "reference": make(py_parse), "copy": copy_only}
    if cfloor:
        got = cfloor.parse(form, copy())
        assert got == data and list(got) == list(data)
        timers["cfloor"] = make(cfloor.parse)
    return timers


# -- 3. AsyncPage.redirect_url --------------------------------------------------


def py_redirect_url(to, **params):
    """The redirect URL built with urllib.parse.quote and string joins."""
    if to is None:
        return None
    query = "&".join(
        quote(name, safe="") + "=" + quote(str(value), safe="") for name, value in params.items() if value is not None
    )
    if not query:
        return to
    if "?" in to:
        return to + query if to.endswith("&") else to + "&" + query
    return to + "?" + query


def case_redirect_url():
    url = AsyncPage.redirect_url

    def make(fn):
        def time_func(loops):
            t0 = perf_counter()
            for _ in repeat(None, loops):
                fn("/search", q="hello world", page=2, lang=None, tag="a&b")
            return perf_counter() - t0

        return time_func

    args = dict(q="hello world", page=2, lang=None, tag="a&b")
    expected = "/search?q=hello%20world&page=2&tag=a%26b"
    assert url("/search", **args) == py_redirect_url("/search", **args) == expected
    return {"runtime": make(url), "reference": make(py_redirect_url)}


# -- 4. Compilation.generate_events_from_fill_data ------------------------------


class PyRecord:
    """A plain-Python record with ``lazy_mapping``, as Compilation has."""

    def __init__(self, lazy_mapping):
        self.lazy_mapping = lazy_mapping

    def generate_events_from_fill_data(self, data):
        """Update events from fill data with a dict comprehension."""
        return [
            self.lazy_mapping[name].create_update_event({py_camel(k): v for k, v in values.items()})
            for name, values in data.items()
        ]


def case_fill_data_events():
    keys = ["text_value", "is_bold", "font_size", "max_line_count", "on_click_url"]
    names = ["card_%d" % i for i in range(50)]
    lazy = {name: EchoLazy(Card()) for name in names}
    data = {name: {key: i * 5 + j for j, key in enumerate(keys)} for i, name in enumerate(names)}
    events = Compilation(lazy_mapping=lazy, level="data").generate_events_from_fill_data
    py_events = PyRecord(lazy).generate_events_from_fill_data
    result = events(data)
    assert result == py_events(data)
    assert len(result) == 50 and list(result[0]) == ["textValue", "isBold", "fontSize", "maxLineCount", "onClickUrl"]
    return {"runtime": timed(events, data), "reference": timed(py_events, data)}


# -- 5. Compilation.to_camel_case -----------------------------------------------


def case_to_camel_case():
    camel = Compilation.to_camel_case
    assert camel("read_XML_file") == py_camel("read_XML_file") == "readXmlFile"
    return {"runtime": timed(camel, "read_XML_file"), "reference": timed(py_camel, "read_XML_file")}


# -- 6. awaiting page.get_content() -------------------------------------------

AWAITS = 1000  # awaits per asyncio.run


def case_get_content():
    page = Page()
    card = page.fields

    async def direct(card):
        return card.fill({}, inplace=False, generate=True)

    async def run_runtime():
        get = page.get_content
        t0 = perf_counter()
        for _ in repeat(None, AWAITS):
            await get()
        return perf_counter() - t0

    async def run_floor():
        t0 = perf_counter()
        for _ in repeat(None, AWAITS):
            await direct(card)
        return perf_counter() - t0

    def make(run):
        def time_func(loops):
            return sum(asyncio.run(run()) for _ in range(loops))

        return time_func

    async def check():
        return await page.get_content(), await direct(card)

    got, want = asyncio.run(check())
    assert got == want == {} and type(got) is dict
    timers = {"runtime": make(run_runtime), "reference": make(run_floor), "inner_loops": AWAITS}
    if cfloor:

        class FloorPage(Page):
            """The page of the C floor: its fill is the C floor's too."""

            fill = staticmethod(cfloor.fill)

        c_get = cfloor.get_content_of(FloorPage())

        async def run_cfloor():
            t0 = perf_counter()
            for _ in repeat(None, AWAITS):
                await c_get()
            return perf_counter() - t0

        async def c_check():
            return await c_get()

        got = asyncio.run(c_check())
        assert got == {} and type(got) is dict
        timers["cfloor"] = make(run_cfloor)
    return timers


# -- 7. draining create_ajax_event_streaming ----------------------------------

STREAMED = 10_000  # events per stream


class LineEvent:
    """An event whose ``to_json`` is cheap: the text is made in advance."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def to_json(self):
        return self.text


async def source(events):
    for event in events:
        yield event


def case_streaming():
    events = [LineEvent('{"name": "tick", "data": %d}' % i) for i in range(STREAMED)]
    stream = AsyncPage.create_ajax_event_streaming

    async def drain_runtime(loops):
        t0 = perf_counter()
        for _ in repeat(None, loops):
            async for chunk in stream(source(events)).body_iterator:
                pass
        return perf_counter() - t0

    async def drain_floor(loops):
        t0 = perf_counter()
        for _ in repeat(None, loops):
            async for event in source(events):
                chunk = event.to_json() + "\n"  # noqa: F841
        return perf_counter() - t0

    async def check():
        got = [chunk async for chunk in stream(source(events)).body_iterator]
        want = [event.to_json() + "\n" async for event in source(events)]
        return got, want

    got, want = asyncio.run(check())
    assert got == want and len(got) == STREAMED
    timers = {
        "runtime": lambda loops: asyncio.run(drain_runtime(loops)),
        "reference": lambda loops: asyncio.run(drain_floor(loops)),
        "inner_loops": STREAMED,
    }
    if cfloor:
        c_stream = cfloor.stream

        async def drain_cfloor(loops):
            t0 = perf_counter()
            for _ in repeat(None, loops):
                async for chunk in c_stream(source(events)):
                    pass
            return perf_counter() - t0

        async def c_check():
            return [chunk async for chunk in c_stream(source(events))]

        assert asyncio.run(c_check()) == want
        timers["cfloor"] = lambda loops: asyncio.run(drain_cfloor(loops))
    return timers


# -- 8. await page.emit(events) ------------------------------------------------


class DoneManager:
    """A SocketIO manager whose ``emit`` returns an already finished future."""

    def __init__(self, calls=None):
        self.loop = asyncio.get_running_loop()
        self.calls = calls

    def emit(self, name, data, to=None):
        if self.calls is not None:
            self.calls.append((name, data, to))
        future = self.loop.create_future()
        future.set_result(None)
        return future


def case_emit():
    events = [SocketIOEvent("update", {"n": i}) for i in range(100)]
    gather = asyncio.gather

    async def run_runtime(loops):
        page = AsyncPage()
        page.io = DoneManager()
        t0 = perf_counter()
        for _ in repeat(None, loops):
            await page.emit(events)
        return perf_counter() - t0

    async def run_floor(loops):
        io = DoneManager()
        t0 = perf_counter()
        for _ in repeat(None, loops):
            await gather(*[io.emit(e.name, e.data, to=None) for e in events])
        return perf_counter() - t0

    async def check():
        page, got, want = AsyncPage(), [], []
        page.io = DoneManager(got)
        result = await page.emit(events)
        io = DoneManager(want)
        await gather(*[io.emit(e.name, e.data, to=None) for e in events])
        return result, got, want

    result, got, want = asyncio.run(check())
    assert result is None and got == want and len(got) == 100
    timers = {
        "runtime": lambda loops: asyncio.run(run_runtime(loops)),
        "reference": lambda loops: asyncio.run(run_floor(loops)),
    }
    if cfloor:
        c_emit = cfloor.emit

        async def run_cfloor(loops):
            page = AsyncPage()
            page.io = DoneManager()
            t0 = perf_counter()
            for _ in repeat(None, loops):
                await c_emit(page, events)
            return perf_counter() - t0

        async def c_check():
            page, got = AsyncPage(), []
            page.io = DoneManager(got)
            return await c_emit(page, events), got

        assert asyncio.run(c_check()) == (None, want)
        timers["cfloor"] = lambda loops: asyncio.run(run_cfloor(loops))
    return timers


# -- the table ------------------------------------------------------------------


@dataclass(frozen=True)
class Case:
    name: str
    what: str
    kind: str  # "F": target is runtime / F <= target; "B": B / runtime >= target
    target: Optional[float]
    build: Callable[[], dict]
    # runtime / C floor at most (cases with a "cfloor" variant), by
    # instruction count and by time; one target for both
    c_target: Optional[float] = None


# The C paths are bound by their C floors: the Python floor (kind "F", the
# delegated work done directly in Python) is shown without a target, since
# on 3.11 and later the interpreter's own calls of Python code are cheaper
# than any C extension's (the C floor of fill is itself 1.8x it). parse's
# lead over plain Python is shown without a target too: most of its cost is
# the C API that any C code pays, so its C floor is the bound.
CASES = [
    Case("fill", "AsyncPage.fill(card, data)", "F", None, case_fill, 1.05),
    Case("parse", "parse, legacy form of 20 inputs, 10 keys", "B", None, case_parse, 1.10),
    Case("redirect_url", "redirect_url with 4 parameters", "B", 8.0, case_redirect_url),
    Case("fill_data_events", "generate_events_from_fill_data, 50 x 5 keys", "B", 4.0, case_fill_data_events),
    Case("to_camel_case", 'to_camel_case("read_XML_file")', "B", 5.0, case_to_camel_case),
    Case("get_content", "await page.get_content() (per await)", "F", None, case_get_content, 1.08),
    Case("streaming", "event stream body (per event)", "F", None, case_streaming, 1.05),
    Case("emit", "await page.emit(100 events)", "F", None, case_emit, 1.01),
]
