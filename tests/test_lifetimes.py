"""How long what a native await touches stays alive, compared with `async
def` on the same interpreter: the StopIteration that carries a result (with
the traceback and context it gathers on its way), and the recursion count of
the steps into foreign awaitables."""

import gc
import sys
import types
import weakref

import pytest

from corvane.fields.cards import TextCard
from corvane.lanthorn import AsyncPage

from streams import native_body, reference_body


class Page(AsyncPage):
    fields = TextCard("title", "Hello")


CONTENT = {"card": "TextCard", "data": {"name": "title", "text": "Hello"}}


class Local:
    """Something only a frame's locals hold."""


class Event:
    def __init__(self, text):
        self.text = text

    def to_json(self):
        return self.text


async def one_event():
    yield Event("a")


async def reference_content():
    return CONTENT


# Iterators whose end carries a result, native and the `async def` that
# gives the same; each is driven by next() and left to its driver.
ITERATORS = {
    "native coroutine": lambda: Page().get_content().__await__(),
    "async def": lambda: reference_content().__await__(),
    "native stream step": lambda: native_body(one_event()).__anext__(),
    "async def stream step": lambda: reference_body(one_event()).__anext__(),
}


def fail():
    marker = Local()
    markers.append(weakref.ref(marker))
    raise KeyError("handled")


markers = []


def through_zip(make):
    """The StopIteration leaves zip into this frame, which it then names in
    its traceback; zip holds the iterator, this frame holds zip."""
    local = Local()
    markers.append(weakref.ref(local))
    z = zip(make())
    try:
        next(z)
    except StopIteration:
        pass


def while_handling(make):
    """Raised while an exception is handled, the StopIteration has that
    exception (and the frames of its traceback) as its context."""
    try:
        fail()
    except KeyError:
        z = zip(make())
        for _ in z:
            pass


def next_while_handling(make):
    local = Local()
    markers.append(weakref.ref(local))
    try:
        fail()
    except KeyError:
        z = zip(make())
        try:
            next(z)
        except StopIteration:
            pass


DRIVERS = [through_zip, while_handling, next_while_handling]


@pytest.mark.parametrize("make", list(ITERATORS.values()), ids=list(ITERATORS))
@pytest.mark.parametrize("drive", DRIVERS)
def test_locals_of_the_driver_are_freed_at_its_return(drive, make):
    markers.clear()
    drive(make)
    gc.collect()
    assert [m() for m in markers] == [None] * len(markers)


@pytest.mark.parametrize("make", list(ITERATORS.values()), ids=list(ITERATORS))
def test_each_result_has_its_own_exception(make):
    """An exception caught and kept stays as it was caught, whatever ends
    later."""
    caught = []
    for _ in range(2):
        try:
            next(zip(make()))
        except StopIteration as e:
            caught.append(e)
    assert caught[0] is not caught[1]
    assert [(type(e), e.__traceback__ is not None, e.__context__) for e in caught] == [(StopIteration, True, None)] * 2


# ---------------------------------------------------------------------------
# steps into foreign awaitables, many in one coroutine


def many():
    """More steps than the recursion limit allows levels."""
    return 2 * sys.getrecursionlimit() + 10


class Ping(Exception):
    pass


@types.coroutine
def suspending(n):
    """Suspends `n` times, catching what is thrown in meanwhile."""
    steps = 0
    while steps < n:
        try:
            yield steps
        except Ping:
            pass
        steps += 1
    return steps


class IO:
    """A manager whose emit returns the awaitable the test gives it."""

    def __init__(self, make):
        self.make = make

    def emit(self, name, payload, to=None):
        return self.make()


async def reference_reload(page, to=None):
    await page.io.emit("reload", {}, to=to)


def reload_of(kind, make):
    page = Page()
    page.io = IO(make)
    return page.reload() if kind == "native" else reference_reload(page)


def finish(coro, step):
    """Drives `coro` with `step` (send or throw) until it ends; its result."""
    step(coro, first=True)
    while True:
        try:
            step(coro, first=False)
        except StopIteration as e:
            return e.value


def by_send(coro, first):
    coro.send(None)


def by_throw(coro, first):
    coro.send(None) if first else coro.throw(Ping())


def one_long_await(kind, step):
    """One await of a foreign awaitable that suspends many times."""
    return finish(reload_of(kind, lambda: suspending(many())), step)


def many_short_awaits(kind):
    """Many coroutines, each awaiting a foreign awaitable that ends at once."""
    for _ in range(many()):
        coro = reload_of(kind, lambda: suspending(0))
        try:
            coro.send(None)
        except StopIteration:
            pass
    return "done"


def long_stream(kind):
    """A stream over a foreign source of many items."""

    class Source:
        def __init__(self):
            self.left = many()

        def __aiter__(self):
            return self

        def __anext__(self):
            return self.next()

        @types.coroutine
        def next(self):
            yield None
            if not self.left:
                raise StopAsyncIteration
            self.left -= 1
            return Event("x")

    body = (native_body if kind == "native" else reference_body)(Source())
    chunks = 0
    while True:
        step = body.__anext__()
        try:
            while True:
                step.send(None)
        except StopIteration:
            chunks += 1
        except StopAsyncIteration:
            return chunks


FOREIGN = {
    "one await, many sends": lambda kind: one_long_await(kind, by_send),
    "one await, many throws": lambda kind: one_long_await(kind, by_throw),
    "many awaits": many_short_awaits,
    "stream over many items": long_stream,
}


@pytest.mark.parametrize("case", list(FOREIGN.values()), ids=list(FOREIGN))
def test_foreign_steps_do_not_add_up_as_recursion(case, capsys):  # capsys: reload prints
    """Each step into a foreign awaitable counts as one level while it runs
    and gives it back after: thousands of them in a row are no deeper than
    one."""
    results = {kind: case(kind) for kind in ("native", "async def")}
    assert results["native"] == results["async def"]
