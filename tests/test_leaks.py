"""Repeated operations must not leave objects or references behind.

Runs on its own as well: python test_leaks.py
"""

import asyncio
import contextlib
import gc
import io
import sys
import types
import warnings

import pytest
from helpers import Handoff, Manager, Redis, drain

from corvane.fields.card import Card
from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.compiled import CompiledCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.containers.tooltip import TooltipCard
from corvane.fields.legacy import Form, TextInput, TextOutput
from corvane.lanthorn import AsyncPage, Compilation
from corvane.tidings import AlertType, SocketIOEvent

WARMUP = 20
ROUNDS = 200
# Room for caches and free lists that settle down over time; a leak of one
# object (or reference) per round goes far past it. Arguments carry a list
# where they can, so that a leaked argument leaves an object the collector
# counts (empty dicts and strings are not tracked).
OBJECT_SLACK = 30
REFCOUNT_SLACK = 100

pytestmark = pytest.mark.usefixtures("young_heap")


class Page(AsyncPage):
    fields = ColumnCard(TextCard("title", "Hello"), TextInputCard("who"), LazyCard(TextCard("later")))
    header = TextCard("header")


class LegacyPage(AsyncPage):
    fields = Form([TextOutput("out", "old"), TextInput("in")])


class Bare(AsyncPage):
    pass


class Compiled:
    def generate_events(self, content):
        return [content]


class Waiting(AsyncPage):
    """get_content waits on `self.gate`; get_compiled_events delegates to it."""

    gate = None

    async def get_content(self, **kwargs):
        try:
            return await (self.gate if self.gate is not None else Handoff())
        finally:
            self.closed = True


@pytest.fixture(scope="module")
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


def expect(error, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except error:
        return
    raise AssertionError("%s not raised" % error.__name__)


def drive(coro, value=None):
    try:
        coro.send(value)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("coroutine suspended")


# -- the operations ---------------------------------------------------------


def construct(loop):
    Page()
    Page(is_typed=[1])


def content_awaited(loop):
    loop.run_until_complete(Page().get_content(user=["x"]))
    drive(LegacyPage().get_content())


def fill_card(loop):
    AsyncPage.fill(Page.fields, {"title": "x", "who": "me", "extra": []})
    AsyncPage.fill(Page.fields, {"title": "x", "extra": []}, inplace=[1], generate=[])


def fill_legacy(loop):
    AsyncPage.fill(LegacyPage.fields, {"out": "new", "in": "x", "other": []})
    form = Form([TextOutput("out")])
    AsyncPage.fill(form, {"out": [1]}, True, False, lambda c, d: None)


def possible_fields(loop):
    Page().get_possible_fields()


def io_cards(loop):
    Page().get_io_cards()
    AsyncPage._get_io_cards(Page.fields)


def binding_errors(loop):
    page = Page()
    expect(TypeError, AsyncPage.fill)
    expect(TypeError, AsyncPage.fill, [], {}, [], [], [], [])
    expect(TypeError, AsyncPage.fill, [], {}, hooks=[])
    expect(TypeError, AsyncPage.fill, [], data={}, fields=[])
    expect(TypeError, AsyncPage.fill, Page.fields, [])
    expect(TypeError, page.get_content, [])
    expect(TypeError, page.get_content, self=[])
    expect(TypeError, page.get_io_cards, [])
    expect(TypeError, AsyncPage, [], [])


class BrokenBool:
    def __bool__(self):
        raise ZeroDivisionError


def body_errors(loop):
    expect(NotImplementedError, Bare().get_io_cards)
    expect(NotImplementedError, drive, Bare().get_content())
    expect(NotImplementedError, loop.run_until_complete, Page().process(a=[]))
    expect(AttributeError, AsyncPage.fill, object(), {})
    expect(ZeroDivisionError, AsyncPage, BrokenBool())
    expect(ZeroDivisionError, AsyncPage.fill, Page.fields, {}, BrokenBool())


def dropped_unawaited(loop):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        page = Page()
        page.get_content(user=[])
        page.process(a=[])
        page.get_compiled_events(b=[])
        gc.collect()


def closed_and_thrown_before_start(loop):
    page = Page()
    page.get_content(a=[]).close()
    coro = page.process(b=[])
    expect(KeyError, coro.throw, KeyError([]))
    expect(RuntimeError, coro.send, None)


def cancelled_before_running(loop):
    async def main():
        task = asyncio.ensure_future(Page().get_content())
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    loop.run_until_complete(main())


def suspended_then_closed(loop):
    page = Waiting()
    page.compiled = Compiled()
    coro = page.get_compiled_events(a=[])
    assert coro.send(None) == "ping"
    coro.close()
    coro = page.get_compiled_events()
    coro.send(None)
    expect(ValueError, coro.throw, ValueError([]))


def delegated_to_completion(loop):
    page = Waiting()
    page.compiled = Compiled()
    coro = page.get_compiled_events()
    coro.send(None)
    assert drive(coro, ["pong"]) == [["pong"]]


async def cancelled_after_a_pass(awaitable):
    task = asyncio.ensure_future(awaitable)
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass


def running_task_cancelled(loop):
    async def main():
        page = Waiting()
        page.compiled = Compiled()
        page.gate = asyncio.get_running_loop().create_future()
        await cancelled_after_a_pass(page.get_compiled_events())

    loop.run_until_complete(main())


def cycle_through_pending_coroutine(loop):
    page = Waiting()
    page.compiled = Compiled()
    page.pending = page.get_compiled_events()
    page.pending.send(None)
    other = Page()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        other.pending = other.get_content(owner=other)
        del page, other
        gc.collect()


class Failing:
    async def emit(self, name, payload, to=None):
        raise ValueError([name])


def quietly():
    return contextlib.redirect_stdout(io.StringIO())


def client_events(loop):
    page = Page()
    page.io = Manager()
    event = SocketIOEvent("e", [1])
    with quietly():
        loop.run_until_complete(page.emit(event, to="room"))
        loop.run_until_complete(page.emit([event, event]))
        loop.run_until_complete(page.reload())
        loop.run_until_complete(page.alert("hi", AlertType.WARNING, to="x"))
        loop.run_until_complete(page.hint(TextCard("f"), "careful"))
        page.io = Failing()
        expect(ValueError, loop.run_until_complete, page.hint(TextCard("f"), "careful"))
        expect(ValueError, loop.run_until_complete, page.emit([event]))
        expect(AttributeError, loop.run_until_complete, page.emit(("not", "a record")))
        page.io = None
        expect(RuntimeError, loop.run_until_complete, page.alert("no manager"))
    expect(TypeError, page.alert, [1])
    expect(TypeError, page.emit, event, to=[1])


def cache_and_locks(loop):
    page = Page()
    expect(RuntimeError, page.lock, "n")
    page.cache = Redis()
    page.lock("n", 5.5)
    loop.run_until_complete(page.page_lock("n"))
    loop.run_until_complete(page.save_value("s", "k", "v"))
    loop.run_until_complete(page.save_value("s", "j", "[1]", encode=True))
    loop.run_until_complete(page.load_value("s", "k"))
    loop.run_until_complete(page.load_value("s", "j", decode=True))
    expect(TypeError, loop.run_until_complete, page.save_value("s", "k", [1]))
    expect(RuntimeError, loop.run_until_complete, page.load_value("lock", "k"))
    expect(RuntimeError, loop.run_until_complete, page.load_value("a:b", "k"))
    expect(TypeError, page.lock, "n", [])


def parse_and_urls(loop):
    AsyncPage.parse(Page.fields, {"who": " me ", "x": [1]})
    AsyncPage.parse(LegacyPage.fields, {"in": " x ", "out": [1]})
    AsyncPage.parse(LegacyPage.fields, {"in": None}, strict=False)
    expect(ValueError, AsyncPage.parse, LegacyPage.fields, {"in": None})
    expect(TypeError, AsyncPage.parse, Page.fields, [])
    AsyncPage.redirect_url("/to", a=1, b=None, c="x y")
    AsyncPage.redirect_url("/to?x=1&")
    AsyncPage.redirect_url(None, a=[1])


def ajax(loop):
    page = Page()
    handler = [1]
    page.register_ajax("/a", handler)
    page.register_ajax("/a", handler, "GET")
    page.register_ajax("/a", handler, "PUT")
    expect(TypeError, page.register_ajax, None, handler)


async def source_of(*items):
    for item in items:
        yield item


async def failing_source():
    yield SocketIOEvent("a", [1])
    raise ValueError([2])


class BytesEvent:
    def to_json(self):
        return b"[]"


def streaming(loop):
    event = SocketIOEvent("e", [1])
    with contextlib.redirect_stderr(io.StringIO()):
        for source in (source_of(event, event), failing_source(), source_of(BytesEvent()), [event]):
            response = AsyncPage.create_ajax_event_streaming(source)
            loop.run_until_complete(drain(response.body_iterator))

        # Closed while suspended at a chunk, and cancelled while the source waits.
        body = AsyncPage.create_ajax_event_streaming(source_of(event, event)).body_iterator
        loop.run_until_complete(body.__anext__())
        loop.run_until_complete(body.aclose())

        async def cancelled():
            gate = asyncio.get_running_loop().create_future()

            async def waiting():
                yield await gate

            await cancelled_after_a_pass(drain(AsyncPage.create_ajax_event_streaming(waiting()).body_iterator))

        loop.run_until_complete(cancelled())
    # Sources left unfinished (some in reference cycles through their
    # tracebacks) are closed by asyncio's finaliser hook on the loop's next
    # passes: let those run inside the operation, not across the measurement.
    gc.collect()
    for _ in range(3):
        loop.run_until_complete(asyncio.sleep(0))


class Compilable(AsyncPage):
    pass


def compile_levels(loop):
    for level in ("fields", "data", "none"):
        page = Compilable()
        page.fields = ColumnCard(TextCard("t"), LazyCard(TextCard("lazy")), CompiledCard("c", [1]))
        record = page.compile(level)
        assert page.compile(level) is record
        expect(RuntimeError, page.compile, "other" if level != "other" else "none")
        page.is_compiled
        page.fields.generate()
        page.fields.fill({"lazy": {"text": [1]}}, inplace=False, generate=True)
        loop.run_until_complete(page.get_compiled_events(x=[1]))
    page = Compilable()
    page.fields = ColumnCard(TextCard("t"))
    expect(ValueError, page.compile, "bogus")
    expect(RuntimeError, Page().compile, "fields")  # header is not fields
    AsyncPage._collect_lazy_fields(Page.fields)


def compilation_record(loop):
    lazy = LazyCard(TextCard("lazy"))
    record = Compilation(lazy_mapping={"lazy": lazy}, level="data")
    record.generate_events({"lazy": {"text_value": [1], "is_bold": True}})
    record.generate_events_from_fill_data({"lazy": types.SimpleNamespace(items=lambda: [("a_b", [1])])})
    record.generate_events_from_fields(ColumnCard(TextCard("lazy", "x")))
    record.generate_events([1])
    expect(NotImplementedError, record.generate_events_from_content, [1])
    expect(KeyError, record.generate_events_from_fill_data, {"missing": {}})
    expect(TypeError, record.generate_events_from_fill_data, [])
    expect(TypeError, Compilation.to_camel_case, 1)
    Compilation.to_camel_case("read_XML_file")
    Compilation.to_camel_case("straße_été")
    repr(record)
    record == Compilation()


class Leaf(Card):
    def __init__(self):
        self.items = [[1]]

    def children(self):
        return [self]

    def __repr__(self):
        return "Leaf()"


class TupleLeaf(Card):
    def children(self):
        return ([1],)


def tooltip(loop):
    card = TooltipCard(TooltipCard(Leaf(), "inner", name="i"), "outer", sxMap={"content": {"a": "b"}})
    card.generate()
    card.children()
    card.clear()
    repr(card)
    expect(TypeError, TooltipCard(TupleLeaf(), "c").children)  # the child's result must be a list
    expect(AttributeError, TooltipCard(None, "c").generate)
    looped = TooltipCard(Leaf(), "loop", name="l")
    looped.child = looped
    # A lower limit unwinds fewer levels per round; the paths are the same.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(300)
    try:
        for method in (looped.children, looped.generate, looped.clear):
            expect(RecursionError, method)
    finally:
        sys.setrecursionlimit(limit)


def development_server(loop):
    web = types.ModuleType("corvane.merrow")
    web.Web = type("Web", (), {"__init__": lambda self, pages, **kw: None, "run": lambda self, **kw: None})
    saved = sys.modules.get("corvane.merrow")
    sys.modules["corvane.merrow"] = web
    try:
        Page().debug()
    finally:
        if saved is None:
            del sys.modules["corvane.merrow"]
        else:
            sys.modules["corvane.merrow"] = saved


OPERATIONS = [
    construct,
    content_awaited,
    fill_card,
    fill_legacy,
    possible_fields,
    io_cards,
    binding_errors,
    body_errors,
    dropped_unawaited,
    closed_and_thrown_before_start,
    cancelled_before_running,
    suspended_then_closed,
    delegated_to_completion,
    running_task_cancelled,
    cycle_through_pending_coroutine,
    client_events,
    cache_and_locks,
    parse_and_urls,
    ajax,
    streaming,
    compile_levels,
    compilation_record,
    tooltip,
    development_server,
]


def live_objects():
    gc.collect()
    gc.collect()
    return len(gc.get_objects())


def total_refcount():
    gc.collect()
    gc.collect()
    return sys.gettotalrefcount()


def growth(measure, op, loop):
    for _ in range(WARMUP):
        op(loop)
    before = measure()
    for _ in range(ROUNDS):
        op(loop)
    return measure() - before


@pytest.mark.parametrize("op", OPERATIONS, ids=[op.__name__ for op in OPERATIONS])
def test_no_objects_left_behind(op, loop):
    assert growth(live_objects, op, loop) <= OBJECT_SLACK


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter")
@pytest.mark.parametrize("op", OPERATIONS, ids=[op.__name__ for op in OPERATIONS])
def test_no_references_left_behind(op, loop):
    assert growth(total_refcount, op, loop) <= REFCOUNT_SLACK


def test_collected_cycle_closes_the_pending_coroutine():
    import weakref

    log = []

    class Logged(Waiting):
        async def get_content(self, **kwargs):
            try:
                return await Handoff()
            finally:
                log.append("closed")

    page = Logged()
    page.compiled = Compiled()
    page.pending = page.get_compiled_events()
    page.pending.send(None)
    ref = weakref.ref(page)
    del page
    gc.collect()
    assert ref() is None
    assert log == ["closed"]


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider"]))
