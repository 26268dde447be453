"""The runtime's coroutines and streamed body against their `async def`
equivalents on the interpreter at hand: one table of operations, run on both,
must give the same values, exceptions and messages. Where interpreters differ
(3.10 and 3.11 against 3.12 and later), the `async def` side tells which
outcome is right here."""

import asyncio
import contextlib
import gc
import inspect
import io
import traceback
import warnings
import weakref

import pytest
from helpers import Handoff

from corvane.lanthorn import AsyncPage

from streams import native_body, reference_body

# Each case collects to run its finalizers at a fixed point: over the young
# heap only, not the whole run's.
pytestmark = pytest.mark.usefixtures("young_module_heap")

# ---------------------------------------------------------------------------
# what is driven


class Lock:
    def __init__(self, key, timeout):
        self.key, self.timeout = key, timeout

    def __eq__(self, other):
        return type(other) is Lock and (self.key, self.timeout) == (other.key, other.timeout)

    def __repr__(self):
        return "Lock(%r, %r)" % (self.key, self.timeout)


class Cache:
    def lock(self, key, timeout=None):
        return Lock(key, timeout)


class Compiled:
    def generate_events(self, content):
        return ["events", content]


def exhausted_fill(fields, data):
    return next(iter(()))


def make_page(fill=None, awaits=False):
    """A page whose fill returns its data (or runs `fill`); with `awaits`, its
    get_content awaits a Handoff first (an `async def`, like both sides')."""

    class Page(AsyncPage):
        fields = "root"

    if fill is not None:
        Page.fill = staticmethod(fill)
    else:
        Page.fill = staticmethod(lambda fields, data: {"fields": fields, "data": data})
    if awaits:

        async def get_content(self, **kwargs):
            sent = await Handoff()
            return {"sent": sent}

        Page.get_content = get_content
    page = Page()
    page.cache = Cache()
    page.compiled = Compiled()
    return page


# The `async def` equivalents of the runtime's coroutine methods.
async def ref_get_content(self, **kwargs):
    if not hasattr(self, "fields"):
        raise NotImplementedError
    return self.fill(self.fields, {})


async def ref_process(self, **data):
    raise NotImplementedError


async def ref_page_lock(self, name, timeout=120):
    return self.lock("%s:%s" % (self.__class__.__name__, name), timeout)


async def ref_get_compiled_events(self, **kwargs):
    content = await self.get_content(**kwargs)
    return self.compiled.generate_events(content)


# name: (make the page, the runtime's coroutine, the equivalent)
COROUTINES = {
    "get_content": (make_page, lambda p: p.get_content(user="x"), lambda p: ref_get_content(p, user="x")),
    "get_content-fill-stops": (
        lambda: make_page(exhausted_fill),
        lambda p: p.get_content(),
        lambda p: ref_get_content(p),
    ),
    "process": (make_page, lambda p: p.process(a=1), lambda p: ref_process(p, a=1)),
    "page_lock": (make_page, lambda p: p.page_lock("n", 5), lambda p: ref_page_lock(p, "n", 5)),
    "get_compiled_events": (
        lambda: make_page(awaits=True),
        lambda p: p.get_compiled_events(),
        lambda p: ref_get_compiled_events(p),
    ),
}


# ---------------------------------------------------------------------------
# recording what happens


def describe(e):
    """An exception as the comparison sees it."""
    cause = e.__cause__
    return (
        "raised",
        type(e).__name__,
        str(e),
        type(cause).__name__ if cause is not None else None,
        e.value if isinstance(e, StopIteration) else None,
    )


def outcome(fn):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return ("value", fn())
    except BaseException as e:  # the comparison covers every exception
        return describe(e)


EXCEPTIONS = {
    "ValueError": lambda: ValueError("thrown"),
    "KeyboardInterrupt": lambda: KeyboardInterrupt(),
    "StopIteration": lambda: StopIteration("stop"),
    "StopAsyncIteration": lambda: StopAsyncIteration(),
    "GeneratorExit": lambda: GeneratorExit(),
    "CancelledError": lambda: asyncio.CancelledError(),
}


def run_coroutine_ops(coro, ops):
    """Applies ("send", v) / ("throw", name) / ("close",) / ("await-next",)
    to `coro`; returns what each gave and the state after it."""
    seen = []
    await_iter = None
    for op in ops:
        kind = op[0]
        if kind == "send":
            got = outcome(lambda: coro.send(op[1]))
        elif kind == "throw":
            got = outcome(lambda: coro.throw(EXCEPTIONS[op[1]]()))
        elif kind == "throw3":  # the deprecated (type, value) form
            got = outcome(lambda: coro.throw(ValueError, "three"))
        elif kind == "close":
            got = outcome(coro.close)
        elif kind == "await-next":
            if await_iter is None:
                await_iter = coro.__await__()
            got = outcome(lambda: next(await_iter))
        else:
            raise AssertionError(op)
        seen.append((op, got, coro.cr_running, inspect.getcoroutinestate(coro)))
    return seen


COROUTINE_OPS = [
    [("send", None)],
    [("send", None), ("send", None)],
    [("send", None), ("throw", "ValueError")],
    [("send", None), ("close",), ("close",)],
    [("close",), ("send", None)],
    [("close",), ("throw", "ValueError")],
    [("send", 1), ("send", None)],
    [("await-next",), ("await-next",)],
    [("throw3",), ("send", None)],
] + [[("throw", name), ("send", None), ("throw", name)] for name in EXCEPTIONS]

SUSPENDED_OPS = [
    [("send", None), ("send", "pong"), ("send", None)],
    [("send", None), ("send", None), ("throw", "ValueError")],
    [("send", None), ("close",), ("send", None)],
    [("await-next",), ("await-next",), ("await-next",)],
    [("send", None), ("send", None), ("send", None)],
] + [[("send", None), ("throw", name), ("send", None)] for name in EXCEPTIONS]


def coroutine_cases():
    for name in COROUTINES:
        ops = COROUTINE_OPS + (SUSPENDED_OPS if name == "get_compiled_events" else [])
        for i, seq in enumerate(ops):
            yield pytest.param(name, seq, id="%s-%d" % (name, i))


@pytest.mark.parametrize("name, ops", list(coroutine_cases()))
def test_coroutine_operations_match_async_def(name, ops):
    make, native, reference = COROUTINES[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # some cases never start
        got = run_coroutine_ops(native(make()), ops)
        expected = run_coroutine_ops(reference(make()), ops)
        gc.collect()
    assert got == expected


def test_coroutine_awaited_under_asyncio_matches_async_def():
    async def main(factory):
        results = []
        for name in ["get_content", "get_content-fill-stops", "process", "page_lock"]:
            make, native, reference = COROUTINES[name]
            results.append(await asyncio.gather(factory(native, reference)(make()), return_exceptions=True))
        return [[describe(r) if isinstance(r, BaseException) else r for r in rs] for rs in results]

    got = asyncio.run(main(lambda n, r: n))
    expected = asyncio.run(main(lambda n, r: r))
    assert got == expected
    # A StopIteration from the body fails the task; it does not end it.
    assert got[1][0][:3] == ("raised", "RuntimeError", "coroutine raised StopIteration")


class Result:
    """What a page's fill returns: weakly referenced, to see when it is freed."""


def stop_iteration_facts(get_content):
    """How the StopIteration that ends an await of `get_content(page)` looks,
    and how long the result lives: every way a caller can meet it."""
    results = []

    def fill(fields, data):
        r = Result()
        results.append(weakref.ref(r))
        return r

    page = make_page(fill)
    facts = []

    async def awaits():
        r = await get_content(page)
        ref = weakref.ref(r)
        del r
        return ref() is None  # nothing else keeps the result alive

    outer = awaits()
    try:
        outer.send(None)
    except StopIteration as e:
        facts.append(("await frees", e.value))
    for _ in get_content(page).__await__():
        pass
    facts.append(("for loop frees", results[-1]() is None))
    list(get_content(page).__await__())
    facts.append(("list frees", results[-1]() is None))

    def caught(handled=None):
        try:
            if handled is None:
                next(get_content(page).__await__())
            else:
                try:
                    raise handled
                except ValueError:
                    next(get_content(page).__await__())
        except StopIteration as e:
            return e
        raise AssertionError("no StopIteration")

    first = caught()
    second = caught(ValueError("handled"))
    for e in (first, second):
        facts.append(
            (
                "caught",
                type(e).__name__,
                e.value is results[-1 if e is second else -2](),
                e.args == (e.value,),
                repr(e.__context__),
                e.__cause__,
                e.__suppress_context__,
                [f.name for f in traceback.extract_tb(e.__traceback__)],
                getattr(e, "marker", None),
                getattr(e, "__notes__", None),
            )
        )
    facts.append(("kept apart", first is not second, first.value is not second.value))
    first.marker = "set"
    first.__notes__ = ["note"]
    first.__cause__ = KeyError("cause")
    del first, second
    third = caught()
    facts.append(("fresh", getattr(third, "marker", None), getattr(third, "__notes__", None), third.__cause__))
    facts.append(("fresh context", third.__context__, third.__suppress_context__))
    del third
    facts.append(("caught frees", results[-1]() is None))
    for value in [None, (1, 2), ValueError("as value")]:
        page = make_page(lambda fields, data, value=value: value)
        try:
            next(get_content(page).__await__())
        except StopIteration as e:
            facts.append(("value", repr(e.args), e.value is value))
    return facts


def test_stop_iteration_of_an_await_matches_async_def():
    got = stop_iteration_facts(lambda p: p.get_content())
    expected = stop_iteration_facts(ref_get_content)
    assert got == expected
    assert got[0] == ("await frees", True)


# ---------------------------------------------------------------------------
# the streamed body


class Event:
    def __init__(self, text):
        self.text = text

    def to_json(self):
        return self.text


async def events(n=3):
    for i in range(n):
        yield Event("e%d" % i)


async def suspending():
    """Awaits a Handoff before each event: a step can be left half done."""
    for i in range(3):
        sent = await Handoff()
        yield Event("e%d:%s" % (i, sent))


async def failing():
    yield Event("first")
    raise ValueError("source failed")


async def bad_json():
    class Bytes:
        def to_json(self):
            return b"bytes"

    yield Bytes()


SOURCES = {
    "events": events,
    "suspending": suspending,
    "failing": failing,
    "bad-json": bad_json,
    "not-async-iterable": lambda: [Event("x")],
}


def run_generator_ops(gen, ops):
    """Applies the operations to an async generator and its step awaitables;
    returns what each gave, ag_running after it and the last line printed to
    standard error."""
    steps = []
    seen = []
    for op in ops:
        kind = op[0]
        err = io.StringIO()
        with contextlib.redirect_stderr(err), warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always", RuntimeWarning)
            if kind == "anext":
                steps.append(gen.__anext__())
                got = None
            elif kind == "asend":
                steps.append(gen.asend(op[1]))
                got = None
            elif kind == "athrow":
                steps.append(gen.athrow(EXCEPTIONS[op[1]]()))
                got = None
            elif kind == "aclose":
                steps.append(gen.aclose())
                got = None
            elif kind == "send":  # ("send", value, step index; default the newest)
                step = steps[op[2] if len(op) > 2 else -1]
                got = outcome(lambda: step.send(op[1]))
            elif kind == "throw":
                step = steps[op[2] if len(op) > 2 else -1]
                got = outcome(lambda: step.throw(EXCEPTIONS[op[1]]()))
            elif kind == "close":
                got = outcome(steps[-1].close)
            elif kind == "next":
                got = outcome(lambda: next(steps[-1]))
            elif kind == "drop":
                steps.pop()
                step = None  # the last reference
                gc.collect()
                got = None
            else:
                raise AssertionError(op)
        lines = err.getvalue().strip().splitlines()
        # The generator's own name differs between the two sides.
        messages = [str(w.message).replace(repr(gen.__qualname__), "<gen>") for w in warned]
        seen.append((op, got, gen.ag_running, lines[-1] if lines else None, messages))
    return seen


def drain(n):
    ops = []
    for _ in range(n):
        ops += [("anext",), ("send", None)]
    return ops


GENERATOR_OPS = {
    "drain": drain(5),
    "asend-value-first": [("asend", 1), ("send", None), ("anext",), ("send", None)],
    "asend-after-start": [("anext",), ("send", None), ("asend", "v"), ("send", None)],
    "reawait-anext": [("anext",), ("send", None), ("send", None), ("throw", "ValueError")],
    "reawait-anext-by-throw": [("anext",), ("send", None), ("throw", "ValueError"), ("send", None)],
    "next-on-step": [("anext",), ("next",), ("next",)],
    "aclose-fresh": [("aclose",), ("send", None), ("send", None), ("throw", "ValueError"), ("anext",), ("send", None)],
    "aclose-fresh-reawait-by-throw": [("aclose",), ("send", None), ("throw", "ValueError"), ("send", None)],
    "aclose-started": [("anext",), ("send", None), ("aclose",), ("send", None), ("send", None)],
    "aclose-twice": [("aclose",), ("send", None), ("aclose",), ("send", None)],
    "aclose-close-step": [("aclose",), ("close",), ("send", None), ("anext",), ("send", None)],
    "step-close-fresh": [("anext",), ("close",), ("send", None), ("anext",), ("send", None)],
    "after-the-end": drain(4) + [("athrow", "ValueError"), ("send", None), ("aclose",), ("send", None)],
    "asend-value-fresh": [("asend", "v"), ("send", None), ("anext",), ("send", None)],
}
for _name in EXCEPTIONS:
    GENERATOR_OPS["athrow-fresh-" + _name] = [
        ("athrow", _name),
        ("send", None),
        ("send", None),
        ("throw", "ValueError"),
        ("anext",),
        ("send", None),
    ]
    GENERATOR_OPS["athrow-started-" + _name] = [
        ("anext",),
        ("send", None),
        ("athrow", _name),
        ("send", None),
        ("anext",),
        ("send", None),
    ]
    GENERATOR_OPS["step-throw-started-" + _name] = [
        ("anext",),
        ("send", None),
        ("anext",),
        ("throw", _name),
        ("anext",),
        ("send", None),
    ]

# A non-None first send, throws into the steps before, during and after the
# body, and steps dropped before they began.
GENERATOR_OPS.update(
    {
        "aclose-first-send-value": [("aclose",), ("send", 1), ("send", None), ("anext",), ("send", None)],
        "athrow-first-send-value": [("athrow", "ValueError"), ("send", 1), ("send", None), ("send", None)],
        "aclose-first-send-value-dropped": [("aclose",), ("send", 1), ("drop",), ("anext",), ("send", None)],
        "aclose-fresh-throw": [("aclose",), ("throw", "ValueError"), ("send", None), ("send", None)],
        "aclose-fresh-throw-exit": [("aclose",), ("throw", "GeneratorExit"), ("send", None)],
        "athrow-fresh-throw": [("athrow", "ValueError"), ("throw", "KeyboardInterrupt"), ("send", None)],
        "athrow-started-throw": [("anext",), ("send", None), ("athrow", "ValueError"), ("throw", "ValueError")]
        + [("send", None), ("anext",), ("send", None)],
        "aclose-started-throw": [("anext",), ("send", None), ("aclose",), ("throw", "ValueError"), ("send", None)],
        "anext-fresh-throw": [("anext",), ("throw", "ValueError"), ("send", None), ("anext",), ("send", None)],
        "throws-after-the-end": drain(4)
        + [("athrow", "ValueError"), ("throw", "KeyboardInterrupt"), ("send", None)]
        + [("aclose",), ("throw", "ValueError"), ("send", None)]
        + [("aclose",), ("throw", "GeneratorExit")]
        + [("anext",), ("throw", "ValueError"), ("send", None)],
        "dropped-before-begun": [("anext",), ("drop",), ("asend", 1), ("drop",), ("athrow", "ValueError")]
        + [("drop",), ("aclose",), ("drop",), ("anext",), ("send", None)],
        "dropped-after-the-end": drain(4) + [("anext",), ("drop",), ("aclose",), ("drop",)],
    }
)

# Operations in the middle of a step, on a source that awaits a Handoff.
SUSPENDED_GENERATOR_OPS = {
    "pass-through": [("anext",), ("send", None), ("send", "pong"), ("anext",), ("send", None), ("send", 1)],
    # ... and the refused step tried again once the first one is done
    "concurrent-anext": [
        ("anext",),
        ("send", None),
        ("anext",),
        ("send", None),
        ("send", "pong", 0),
        ("send", None, 1),
    ],
    "concurrent-asend": [
        ("anext",),
        ("send", None),
        ("asend", 1),
        ("send", None),
        ("send", "pong", 0),
        ("send", None, 1),
    ],
    "concurrent-athrow": [
        ("anext",),
        ("send", None),
        ("athrow", "ValueError"),
        ("send", None),
        ("send", 1, 0),
        ("send", None, 1),
    ],
    "concurrent-aclose": [("anext",), ("send", None), ("aclose",), ("send", None), ("send", 1, 0), ("send", None, 1)],
    "concurrent-step-throw": [
        ("anext",),
        ("send", None),
        ("anext",),
        ("throw", "ValueError"),
        ("send", 1, 0),
        ("send", None, 1),
    ],
    "throw-into-await": [("anext",), ("send", None), ("throw", "ValueError"), ("anext",), ("send", None)],
    "cancel-into-await": [("anext",), ("send", None), ("throw", "CancelledError"), ("anext",), ("send", None)],
    "exit-into-await": [("anext",), ("send", None), ("throw", "GeneratorExit"), ("anext",), ("send", None)],
    "stop-into-await": [("anext",), ("send", None), ("throw", "StopIteration"), ("anext",), ("send", None)],
    "close-in-the-middle": [("anext",), ("send", None), ("close",), ("send", None), ("anext",), ("send", "pong")],
    # throws into other steps while one is suspended: ag_running stays with it
    "aclose-thrown-during-await": [("anext",), ("send", None), ("aclose",), ("throw", "ValueError")]
    + [("send", None), ("send", "pong", 0), ("anext",), ("send", None)],
    "aclose-thrown-exit-during-await": [("anext",), ("send", None), ("aclose",), ("throw", "GeneratorExit")]
    + [("send", "pong", 0), ("send", None, 1)],
    "athrow-thrown-during-await": [("anext",), ("send", None), ("athrow", "KeyboardInterrupt"), ("throw", "ValueError")]
    + [("send", None), ("send", "pong", 0), ("anext",), ("send", None)],
    "asend-thrown-during-await": [("anext",), ("send", None), ("asend", 1), ("throw", "CancelledError")]
    + [("send", "pong", 0), ("anext",), ("send", None)],
    "aclose-first-send-value-during-await": [("anext",), ("send", None), ("aclose",), ("send", 1)]
    + [("send", "pong", 0), ("send", None, 1)],
    "aclose-after-yield": [
        ("anext",),
        ("send", None),
        ("send", "a"),
        ("aclose",),
        ("send", None),
        ("anext",),
        ("send", None),
    ],
}


def generator_cases():
    for source in SOURCES:
        for name, ops in GENERATOR_OPS.items():
            yield pytest.param(source, ops, id="%s-%s" % (source, name))
    for name, ops in SUSPENDED_GENERATOR_OPS.items():
        yield pytest.param("suspending", ops, id="suspending-" + name)


@pytest.mark.parametrize("source, ops", list(generator_cases()))
def test_streamed_body_operations_match_async_generator(source, ops):
    make = SOURCES[source]
    got = run_generator_ops(native_body(make()), ops)
    expected = run_generator_ops(reference_body(make()), ops)
    gc.collect()
    assert got == expected


def test_abandoned_step_frees_the_generator():
    """A step dropped in the middle of its await leaves the generator free for
    the next step (where CPython's own generators stay marked running)."""
    ops = [("anext",), ("send", None), ("drop",), ("anext",), ("send", "pong")]
    got = run_generator_ops(native_body(suspending()), ops)
    assert [seen[2] for seen in got] == [False, True, False, False, False]
    assert got[-1][1] == describe(StopIteration("e0:pong\n"))


# ---------------------------------------------------------------------------
# what an awaited object's throw() and close() get, and what ends the await


class Line(str):
    """An item and a result at once: equal by its text, and its own JSON."""

    def to_json(self):
        return str(self)


class Stop(StopIteration):
    """A StopIteration whose `value` attribute is not the value it carries."""

    @property
    def value(self):
        return Line("the attribute")


def name_of(arg):
    return arg.__name__ if isinstance(arg, type) else repr(arg)


class Relay:
    """An awaitable, its own iterator: yields "ping" until it is sent a value,
    which ends the await; logs the arguments of each throw() and close(), and
    answers a throw() as `answer` says."""

    def __init__(self, answer, close_fails=False):
        self.answer, self.close_fails, self.log = answer, close_fails, []

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "ping"

    def send(self, value):
        if value is None:
            return "ping"
        raise StopIteration(Line(value))

    def throw(self, *args):
        self.log.append(("throw",) + tuple(name_of(a) for a in args))
        return self.answer(args)

    def close(self):
        self.log.append(("close",))
        if self.close_fails:
            raise KeyError("close failed")


def raise_(e):
    raise e


ANSWERS = {
    "stop-subclass": lambda args: raise_(Stop(Line("stored"))),
    "stop": lambda args: raise_(StopIteration(Line("plain"))),
    "yield": lambda args: "pong",
    "raise": lambda args: raise_(KeyError("from throw")),
}

THROWS = {
    "instance": lambda target: target.throw(ValueError("v")),
    "type": lambda target: target.throw(ValueError),
    "type-value": lambda target: target.throw(ValueError, "v"),
    "type-value-tb": lambda target: target.throw(ValueError, ValueError("v"), None),
    "exit": lambda target: target.throw(GeneratorExit()),
}


def relay_page(relay):
    page = make_page()
    type(page).get_content = lambda self, **kwargs: relay
    return page


def drive_coroutine_through(coro, relay, throw):
    seen = [outcome(lambda: coro.send(None)), outcome(lambda: throw(coro))]
    seen.append(outcome(lambda: coro.send("end")))
    seen.append(outcome(coro.close))
    return seen, relay.log


@pytest.mark.parametrize("answer", ANSWERS)
@pytest.mark.parametrize("throw", THROWS)
@pytest.mark.parametrize("close_fails", [False, True], ids=["close-ok", "close-fails"])
def test_throw_into_an_await_matches_async_def(answer, throw, close_fails):
    def run(start):
        relay = Relay(ANSWERS[answer], close_fails)
        return drive_coroutine_through(start(relay_page(relay)), relay, THROWS[throw])

    assert run(lambda p: p.get_compiled_events()) == run(ref_get_compiled_events)


@pytest.mark.parametrize("close_fails", [False, True], ids=["close-ok", "close-fails"])
def test_close_in_an_await_matches_async_def(close_fails):
    def run(start):
        relay = Relay(ANSWERS["raise"], close_fails)
        coro = start(relay_page(relay))
        return [outcome(lambda: coro.send(None)), outcome(coro.close), outcome(coro.close)], relay.log

    assert run(lambda p: p.get_compiled_events()) == run(ref_get_compiled_events)


class RelaySource:
    """An async iterator whose every __anext__() awaitable is the Relay."""

    def __init__(self, relay):
        self.relay = relay

    def __aiter__(self):
        return self

    def __anext__(self):
        return self.relay


@pytest.mark.parametrize("answer", ANSWERS)
@pytest.mark.parametrize("throw", THROWS)
@pytest.mark.parametrize("close_fails", [False, True], ids=["close-ok", "close-fails"])
def test_throw_into_a_streamed_await_matches_async_generator(answer, throw, close_fails):
    def run(make):
        relay = Relay(ANSWERS[answer], close_fails)
        body = make(RelaySource(relay))
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            step = body.__anext__()
            seen = [outcome(lambda: step.send(None)), outcome(lambda: THROWS[throw](step))]
            seen.append(outcome(lambda: step.send("end")))
            step = body.__anext__()
            seen += [outcome(lambda: step.send(None)), outcome(lambda: step.send("again")), body.ag_running]
        lines = err.getvalue().strip().splitlines()
        return seen, relay.log, lines[-1] if lines else None

    assert run(native_body) == run(reference_body)


def traceback_of(fn):
    try:
        fn()
    except BaseException as e:  # the comparison covers every exception
        return type(e).__name__, [f.name for f in traceback.extract_tb(e.__traceback__)][1:]
    raise AssertionError("no exception")


@pytest.mark.parametrize("exc", ["ValueError", "StopIteration"])
@pytest.mark.parametrize("name", ["get_content", "page_lock"])
def test_throw_before_the_start_traceback_matches_async_def(name, exc):
    make, native, reference = COROUTINES[name]
    got = traceback_of(lambda: native(make()).throw(EXCEPTIONS[exc]()))
    expected = traceback_of(lambda: reference(make()).throw(EXCEPTIONS[exc]()))
    assert [n.replace(name, "<body>") for n in got[1]] == [n.replace("ref_" + name, "<body>") for n in expected[1]]
    assert got[0] == expected[0]


def test_stop_iteration_leaving_the_body_traceback_matches_async_def():
    make, native, reference = COROUTINES["get_content-fill-stops"]
    got = traceback_of(lambda: native(make()).send(None))
    expected = traceback_of(lambda: reference(make()).send(None))
    assert got == expected == ("RuntimeError", ["<lambda>"])
