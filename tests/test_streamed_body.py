"""The object behind a streamed response's body (the async generator that
create_ajax_event_streaming wraps around its source): what the collector sees
of it, asyncio's hooks, and the tracebacks of the failures it reports."""

import asyncio
import builtins
import contextlib
import gc
import io
import sys
import traceback
import types
import weakref

import pytest
from helpers import drain_outcome

import corvane.lanthorn as lanthorn

import streams
from streams import native_body, reference_body


class Event:
    def __init__(self, text, holder=None):
        self.text, self.holder = text, holder

    def to_json(self):
        return self.text


BODIES = {"native": native_body, "async def": reference_body}


def next_chunk(body):
    with pytest.raises(StopIteration) as stop:
        body.__anext__().send(None)
    return stop.value.value


class Holder:
    pass


# ---------------------------------------------------------------------------
# the collector


@pytest.mark.parametrize("make", list(BODIES.values()), ids=list(BODIES))
def test_body_suspended_at_its_yield_is_collected(make):
    """The event the body holds while its chunk is out refers back to the
    body: the cycle must be visible to the collector."""
    holder = Holder()

    async def source():
        yield Event("a", holder)  # noqa: F821 (deleted later; only the body holds the event then)
        yield Event("b")

    body = make(source())
    holder.body = body
    assert next_chunk(body) == "a\n"
    ref = weakref.ref(body)
    del body, holder
    gc.collect()
    assert ref() is None


class Loop(Exception):
    pass


@pytest.mark.filterwarnings("ignore:coroutine method .* was never awaited:RuntimeWarning")  # from 3.13, as CPython's
@pytest.mark.parametrize("method", ["athrow", "aclose", "asend"])
def test_step_in_a_reference_cycle_is_collected(method):
    async def source():
        yield Event("a")

    body = native_body(source())
    exc = Loop()
    step = {"athrow": lambda: body.athrow(exc), "aclose": body.aclose, "asend": lambda: body.asend(exc)}[method]()  # noqa: F821 (deleted later, after the call)
    exc.step = step  # exception -> step -> exception
    ref = weakref.ref(exc)
    del exc, step
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# asyncio's hooks


@pytest.fixture
def hooks():
    saved = sys.get_asyncgen_hooks()
    yield
    sys.set_asyncgen_hooks(*saved)


@pytest.mark.parametrize("kind", list(BODIES))
def test_hooks_are_those_of_the_first_iteration(hooks, kind):
    calls = []

    async def source():
        yield Event("a")
        yield Event("b")

    def recorder(name):
        def record(gen):
            if gen.__name__ == "wrapped_generator":  # the source sees the hooks too
                calls.append((name, gen.__name__))

        return record

    sys.set_asyncgen_hooks(firstiter=recorder("first"), finalizer=recorder("finalizer"))
    body = BODIES[kind](source())
    assert calls == []
    assert next_chunk(body) == "a\n"
    assert calls == [("first", "wrapped_generator")]
    # Hooks set later change nothing for this generator.
    sys.set_asyncgen_hooks(firstiter=recorder("later"), finalizer=recorder("later"))
    assert next_chunk(body) == "b\n"
    del body
    gc.collect()
    assert calls == [("first", "wrapped_generator"), ("finalizer", "wrapped_generator")]


@pytest.mark.parametrize("kind", list(BODIES))
def test_finished_body_is_not_handed_to_the_finalizer(hooks, kind):
    calls = []

    async def source():
        yield Event("a")

    sys.set_asyncgen_hooks(firstiter=lambda g: None, finalizer=lambda g: calls.append(g.__name__))
    body = BODIES[kind](source())
    assert next_chunk(body) == "a\n"
    with pytest.raises(StopAsyncIteration):
        body.__anext__().send(None)
    del body
    gc.collect()
    assert "wrapped_generator" not in calls


# ---------------------------------------------------------------------------
# tracebacks of reported failures


def bytes_json():
    class Bytes:
        def to_json(self):
            return b"bytes"

    async def source():
        yield Bytes()

    return source()


def not_async_iterable():
    return [Event("x")]


def source_fails():
    async def source():
        raise ValueError("source failed")
        yield

    return source()


@pytest.mark.parametrize("make_source", [bytes_json, not_async_iterable, source_fails])
def test_reported_failure_has_the_full_traceback(make_source):
    printed = {}
    for kind, make in BODIES.items():
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            with pytest.raises(StopAsyncIteration):
                make(make_source()).__anext__().send(None)
        printed[kind] = err.getvalue().splitlines()
    native, reference = printed["native"], printed["async def"]
    assert native[0] == reference[0] == "Traceback (most recent call last):"
    assert native[-1] == reference[-1]
    # The body's own entry comes first, then those of the source, if any.
    entries = [line.split(", in ")[-1] for line in native if line.startswith("  File ")]
    expected = [line.split(", in ")[-1] for line in reference if line.startswith("  File ")]
    assert entries == expected and entries[0] == "wrapped_generator"


def test_cancellation_carries_one_entry_of_the_body():
    import asyncio

    class Handoff:
        def __await__(self):
            return (yield "ping")

    async def source():
        await Handoff()
        yield Event("a")

    body = native_body(source())
    step = body.__anext__()
    assert step.send(None) == "ping"
    err = io.StringIO()
    with contextlib.redirect_stderr(err), pytest.raises(asyncio.CancelledError) as cancelled:
        step.throw(asyncio.CancelledError())
    assert err.getvalue() == "Streaming cancelled by client\n"
    names = [entry.name for entry in traceback.extract_tb(cancelled.value.__traceback__)]
    assert names.count("wrapped_generator") == 1


# ---------------------------------------------------------------------------
# the result of each step


def step_result(body):
    """The StopIteration that ends one step driven by next()."""
    try:
        next(body.__anext__())
    except StopIteration as e:
        return e
    raise AssertionError("the step did not finish")


@pytest.mark.parametrize("make", list(BODIES.values()), ids=list(BODIES))
def test_each_step_ends_with_its_own_stop_iteration(make):
    """What one step's StopIteration carries stays its own after later steps,
    and one raised inside an except clause has the handled error as context."""

    async def source():
        for text in "abcdef":
            yield Event(text)

    body = make(source())
    kept = step_result(body)
    kept_args = step_result(body).args  # the exception goes, its args stay
    step_result(body).__notes__ = ["a note"]  # dropped with what was added to it
    step_result(body).mark = "an attribute"
    try:
        raise KeyError("handled")
    except KeyError:
        inside = step_result(body)
    outside = step_result(body)
    assert (kept.value, kept.args, kept_args) == ("a\n", ("a\n",), ("b\n",))
    assert (type(inside.__context__), inside.value) == (KeyError, "e\n")
    assert (outside.__context__, outside.value) == (None, "f\n")
    assert not hasattr(outside, "__notes__") and not hasattr(outside, "mark")
    assert outside.__traceback__ is not None and inside is not outside


def test_the_function_behind_the_body_called_on_its_own_fails_cleanly():
    """The collector shows the function behind a body; called directly (it
    has no source of its own) it makes a body that reports the missing
    source as a failure, as iterating over None would."""

    async def source():
        yield Event("a")

    body = native_body(source())
    (function,) = [o for o in gc.get_referents(body) if getattr(o, "__name__", None) == "wrapped_generator"]
    err = io.StringIO()
    with contextlib.redirect_stderr(err), pytest.raises(StopAsyncIteration):
        function().__anext__().send(None)
    assert err.getvalue().splitlines()[-1] == (
        "TypeError: 'async for' requires an object with __aiter__ method, got NoneType"
    )


# ---------------------------------------------------------------------------
# rarer paths: cycles through the source, builtins, tracebacks


class CyclicSource:
    """An async iterator that holds the body iterating it."""

    def __init__(self):
        self.body = None

    def __aiter__(self):
        return self

    async def __anext__(self):
        return Event("e")


@pytest.mark.parametrize("started", [False, True], ids=["fresh", "started"])
def test_body_in_a_cycle_through_its_source_is_collected(started):
    source = CyclicSource()
    body = native_body(source)
    source.body = body
    if started:
        assert next_chunk(body) == "e\n"
    gone = weakref.ref(body)
    del body, source
    gc.collect()
    assert gone() is None


def test_the_cancel_handler_prints_with_the_module_builtins(capsys):
    import asyncio
    import builtins

    async def cancelled():
        raise asyncio.CancelledError
        yield

    foreign = []
    namespace = {
        "__builtins__": dict(vars(builtins), print=lambda *args, **kwargs: foreign.append(args)),
        "body": native_body(cancelled()),
        "CancelledError": asyncio.CancelledError,
    }
    exec("try:\n    body.__anext__().send(None)\nexcept CancelledError:\n    pass\n", namespace)
    assert foreign == []
    assert "Streaming cancelled by client" in capsys.readouterr().err


class BrokenStream:
    def write(self, text):
        raise OSError("standard error is gone")

    def flush(self):
        pass


def failing_source():
    async def gen():
        raise ValueError("source failed")
        yield

    return gen()


def traceback_names(make, drive, stderr):
    body = make(failing_source())
    try:
        with contextlib.redirect_stderr(stderr):
            drive(body)
    except BaseException as e:  # the comparison covers every exception
        return type(e).__name__, [f.name for f in traceback.extract_tb(e.__traceback__)]
    raise AssertionError("no exception")


RARE_FAILURES = {
    # athrow() into a body that never started
    "athrow-fresh": (lambda body: body.athrow(StopIteration("stop")).send(None), io.StringIO),
    "athrow-fresh-value-error": (lambda body: body.athrow(ValueError("v")).send(None), io.StringIO),
    # the failure cannot be printed: the handler's own error leaves the body
    "printing-fails": (lambda body: body.__anext__().send(None), BrokenStream),
}


@pytest.mark.parametrize("case", RARE_FAILURES)
def test_rare_failures_carry_the_body_traceback_entry(case):
    drive, stderr = RARE_FAILURES[case]
    got = traceback_names(native_body, drive, stderr())
    expected = traceback_names(reference_body, drive, stderr())
    assert got == expected


# ---------------------------------------------------------------------------
# the line made of each event: `to_json() + "\n"`, whatever to_json() returns


class Marked(str):
    """A str subclass with a `+` of its own."""

    def __add__(self, other):
        return Marked("<" + str.__add__(self, other) + ">")


class Plain(str):
    """A str subclass that keeps str's `+` (which gives an exact str)."""


class Joined:
    """Not a str at all: its `+` makes something else."""

    def __init__(self, text):
        self.text = text

    def __add__(self, other):
        return ("joined", self.text, other)

    def __eq__(self, other):
        return type(other) is Joined and other.text == self.text


JSON_RESULTS = {
    "ascii": "{}",
    "empty": "",
    "latin-1": "caf\xe9",
    "two-byte": "\u20ac 5",
    "four-byte": "\U0001f600",
    "line feed": "\n",
    "long": "x" * 100_000,
    "subclass with +": Marked("m"),
    "subclass": Plain("p"),
    "other +": Joined("j"),
}


@pytest.mark.parametrize("json", list(JSON_RESULTS.values()), ids=list(JSON_RESULTS))
def test_each_line_is_what_python_adds_up(json):
    async def source():
        yield Event(json)
        yield Event(json)

    lines = {}
    for kind, make in BODIES.items():
        body = make(source())
        lines[kind] = [next_chunk(body), next_chunk(body)]
    native, reference = lines["native"], lines["async def"]
    assert native == reference
    assert [type(line) for line in native] == [type(line) for line in reference]
    # Of the narrowest kind that holds the text, as str's `+` makes it.
    assert [sys.getsizeof(line) for line in native] == [sys.getsizeof(line) for line in reference]


def test_cancel_message_goes_through_the_print_of_a_module_as_builtins(monkeypatch):
    """A module's __builtins__ may be a module, whose namespace the bodies read
    their builtins from: the message of a cancelled stream goes through its
    print, for the native body as for the `async def` made with the same
    globals."""
    printed = []
    stand_in = types.ModuleType("stand_in_builtins")
    vars(stand_in).update(vars(builtins))
    stand_in.print = lambda *args, **kwargs: printed.append(args)
    monkeypatch.setitem(vars(lanthorn), "__builtins__", stand_in)
    python_body = types.FunctionType(reference_body.__code__, {**vars(streams), "__builtins__": stand_in})

    async def cancelled():
        raise asyncio.CancelledError
        yield

    outcomes = {}
    for kind, make in {"native": native_body, "async def": python_body}.items():
        printed.clear()
        chunks, error = asyncio.run(drain_outcome(make(cancelled())))
        outcomes[kind] = chunks, type(error), list(printed)
    assert (
        outcomes["native"]
        == outcomes["async def"]
        == ([], asyncio.CancelledError, [("Streaming cancelled by client",)])
    )
