"""Repeated operations must not leave objects or references behind.

Runs on its own as well: python test_leaks.py
"""

import asyncio
import gc
import sys
import warnings

import pytest

from corvane.fields.cards import ColumnCard, TextCard, TextInputCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.legacy import Form, TextInput, TextOutput
from corvane.lanthorn import AsyncPage

WARMUP = 20
ROUNDS = 200
# Room for caches and free lists that settle down over time; a leak of one
# object (or reference) per round goes far past it. Arguments carry a list
# where they can, so that a leaked argument leaves an object the collector
# counts (empty dicts and strings are not tracked).
OBJECT_SLACK = 30
REFCOUNT_SLACK = 100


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


class Handoff:
    def __await__(self):
        received = yield "ping"
        return received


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


def running_task_cancelled(loop):
    async def main():
        page = Waiting()
        page.compiled = Compiled()
        page.gate = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(page.get_compiled_events())
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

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
