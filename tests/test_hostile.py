"""Hostile callers: where Python code would raise, the runtime raises the same
exception; it never crashes, hangs or reads past what Python reads.

The oracle is always the equivalent Python code on the interpreter at hand.
"""

import asyncio
import gc
import io
import sys
import types
import warnings

import pytest
from helpers import drain_outcome

from corvane.fields.card import Card
from corvane.fields.cards import ColumnCard, TextCard
from corvane.fields.common.lazy import LazyCard
from corvane.fields.containers.tooltip import TooltipCard
from corvane.fields.outputs.base import OutputField
from corvane.lanthorn import AsyncPage, Compilation

from streams import native_body, reference_body

# ---- unbounded recursion into user data -----------------------------------------


def self_containing():
    card = TooltipCard(TextCard("leaf"), "tip", name="t")
    card.child = card
    return card


def deeply_nested(depth=20_000):
    card = TextCard("leaf")
    for _ in range(depth):
        card = TooltipCard(card, "tip")
    return card


def page_of(card):
    return type("Deep", (AsyncPage,), {"fields": card})()


RECURSING = [
    ("children", lambda card: card.children()),
    ("generate", lambda card: card.generate()),
    ("clear", lambda card: card.clear()),
    ("repr", repr),
    ("get_io_cards", lambda card: page_of(card).get_io_cards()),
    ("_get_io_cards", AsyncPage._get_io_cards),
    ("compile", lambda card: page_of(ColumnCard(card)).compile()),
    ("compile-none", lambda card: page_of(ColumnCard(card)).compile("none")),
    ("collect_lazy_fields", AsyncPage._collect_lazy_fields),
]


@pytest.mark.parametrize("make", [self_containing, deeply_nested], ids=["self", "nested"])
@pytest.mark.parametrize("name, operation", RECURSING, ids=[n for n, _ in RECURSING])
def test_recursion_through_cards_raises_recursion_error(make, name, operation):
    with pytest.raises(RecursionError):
        operation(make())
    # The depth count is back where it was: a shallow tree works.
    operation(TooltipCard(TextCard("leaf", "x"), "tip"))


class SelfFilling(Card):
    """Cards whose own methods are the page's: a native loop without a Python frame."""

    fill = AsyncPage.fill
    parse_all = AsyncPage.parse


class SelfListing(Card):
    pass


def test_recursion_through_page_methods_raises_recursion_error():
    with pytest.raises(RecursionError):
        AsyncPage.fill(SelfFilling(), {})
    with pytest.raises(RecursionError):
        AsyncPage.parse(SelfFilling(), {})
    page = page_of(SelfListing())
    page.fields.children = page.get_io_cards  # children() asks the page again
    with pytest.raises(RecursionError):
        page.get_io_cards()
    record = Compilation(level="fields")
    record.generate_events_from_fields = record.generate_events  # hands the card back
    with pytest.raises(RecursionError):
        record.generate_events(TextCard("x"))


def test_coroutines_awaiting_each_other_raise_recursion_error():
    class Looping(AsyncPage):
        get_content = AsyncPage.get_compiled_events  # which awaits get_content

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RecursionError):
            asyncio.run(Looping().get_compiled_events())
        gc.collect()
    # As with `async def`: the innermost coroutine was started when the count
    # refused it, so none is reported as never awaited.
    assert [str(w.message) for w in caught] == []
    # The count is back where it was: an ordinary await chain works.
    assert asyncio.run(page_of(TextCard("leaf", "x")).get_content()) is not None


def test_coroutines_and_async_defs_awaiting_each_other_raise_recursion_error():
    """Each level counts, of either kind: the native body's own step, and the
    frame of the `async def` it awaits, which the interpreter counts."""

    class Looping(AsyncPage):
        fields = TextCard("leaf", "x")

        async def get_content(self, *args, **kwargs):
            return await self.get_compiled_events()

    with pytest.raises(RecursionError):
        asyncio.run(Looping().get_compiled_events())
    assert asyncio.run(page_of(TextCard("leaf", "x")).get_content()) is not None


def nested_source(make, depth):
    """An async generator over a stream (made by `make`) of the next level."""

    async def level(n):
        if n:
            async for chunk in make(level(n - 1)):
                yield Event(chunk)
        else:
            yield Event("leaf")

    return level(depth)


@pytest.mark.parametrize("levels", [0.125, 10], ids=["within-the-limit", "past-the-limit"])
def test_streams_over_async_generators_recursing_end_as_python_does(levels):
    """Past the limit the innermost body reached meets RecursionError at its
    await, prints it and ends, and so does every body above it."""
    depth = int(levels * sys.getrecursionlimit())
    outcomes, printed = {}, {}
    for kind, make in {"native": native_body, "async def": reference_body}.items():
        err = io.StringIO()
        outcomes[kind] = run_stream(make, lambda make=make: nested_source(make, depth), err)
        printed[kind] = "RecursionError" in err.getvalue()
    assert outcomes["native"] == outcomes["async def"]
    assert printed["native"] == printed["async def"] == (levels > 1)
    assert outcomes["native"] == (["leaf" + "\n" * (depth + 1)] if levels < 1 else [], None)


# ---- where recursion stops: chains of native and Python levels ---------------------
#
# Each chain alternates a native level with a Python one; its reference is the
# same chain of Python functions. Both must stop at the same depth (within a
# level or two, which the fractions of the limit leave room for): below the
# limit both finish, past it both raise. The limit is set low, 400 levels
# above the test's own frames, so that no other limit (3.12's C recursion
# limit) can end either chain first.

SPAN = 400  # the recursion levels the chains may take
FRACTIONS = [0.5, 0.9, 1.1, 2]


def python_frames():
    frame, n = sys._getframe(1), 0
    while frame:
        frame, n = frame.f_back, n + 1
    return n


@pytest.fixture
def low_limit():
    """The recursion limit, SPAN levels above the caller's frames."""
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(python_frames() + SPAN)
    yield
    sys.setrecursionlimit(old)


def python_fill(fields, data, inplace=False, generate=True):
    return fields.fill(data, inplace=inplace, generate=generate)


class Chain(Card):
    """Fills the next link of the chain through `fill`: two levels a link."""

    def __init__(self, links, fill):
        self.links, self.next_fill = links, fill

    def fill(self, data, **kwargs):
        if not self.links:
            return "end"
        return self.next_fill(Chain(self.links - 1, self.next_fill), data)


class Compiled:
    def generate_events(self, content):
        return content


class Awaiting(AsyncPage):
    """get_content awaits the next link's get_compiled_events: two levels a link."""

    def __init__(self, links, native):
        self.links, self.native, self.compiled = links, native, Compiled()

    async def get_content(self, **kwargs):
        if not self.links:
            return "end"
        link = Awaiting(self.links - 1, self.native)
        return await (link.get_compiled_events() if self.native else link.python_compiled_events())

    async def python_compiled_events(self):
        compiled = self.compiled
        content = await self.get_content()
        return compiled.generate_events(content)


def chain_outcome(run):
    try:
        return run()
    except RecursionError:
        return "RecursionError"


class Link(AsyncPage):
    """get_compiled_events awaits get_content, which is the next link's own
    get_compiled_events: one level a link, native or `async def`."""

    def __init__(self, next_content):
        self.compiled, self.get_content = Compiled(), next_content

    async def python_compiled_events(self):
        compiled = self.compiled
        content = await self.get_content()
        return compiled.generate_events(content)


async def chain_end():
    return "end"


def linked(links, native):
    content = chain_end
    for _ in range(links):
        link = Link(content)
        content = link.get_compiled_events if native else link.python_compiled_events
    return content()


# Each chain: its levels a link, and how it runs `links` links.
CHAINS = {
    "fill": (
        2,
        lambda links, native: (AsyncPage.fill if native else python_fill)(
            Chain(links, AsyncPage.fill if native else python_fill), {}
        ),
    ),
    "coroutine": (
        2,
        lambda links, native: asyncio.run(
            Awaiting(links, native).get_compiled_events()
            if native
            else Awaiting(links, native).python_compiled_events()
        ),
    ),
    # Native coroutines awaiting each other: each counts once, as a frame does.
    "native coroutines": (1, lambda links, native: asyncio.run(linked(links, native))),
}


@pytest.mark.parametrize("fraction", FRACTIONS)
@pytest.mark.parametrize("chain", list(CHAINS))
def test_mixed_chains_stop_where_python_chains_do(chain, fraction, low_limit):
    levels, run = CHAINS[chain]
    links = int(fraction * SPAN / levels)
    outcomes = {native: chain_outcome(lambda: run(links, native)) for native in (True, False)}
    assert outcomes[True] == outcomes[False] == ("end" if fraction < 1 else "RecursionError")


@pytest.mark.parametrize("fraction", FRACTIONS)
def test_mixed_stream_chains_stop_where_python_chains_do(fraction, low_limit):
    """Each link: a stream's step and the async generator it reads (two levels).
    Past the limit the innermost body reached prints the RecursionError and
    ends, and so does every body above it."""
    links = int(fraction * SPAN / 2)
    outcomes, printed = {}, {}
    for kind, make in {"native": native_body, "async def": reference_body}.items():
        err = io.StringIO()
        outcomes[kind] = run_stream(make, lambda make=make: nested_source(make, links), err)
        printed[kind] = "RecursionError" in err.getvalue()
    assert outcomes["native"] == outcomes["async def"]
    assert printed["native"] == printed["async def"] == (fraction > 1)


# ---- pairs and dicts walked as Python walks them -------------------------------------


class Reads:
    """An iterable that counts how far it was read; `limit` values at most."""

    def __init__(self, limit):
        self.limit, self.read = limit, 0

    def __iter__(self):
        while self.read < self.limit:
            self.read += 1
            yield self.read


def python_unpack_error(item):
    try:
        for a, b in [item]:
            pass
    except Exception as e:
        return type(e), str(e)
    return None


BAD_PAIRS = [
    pytest.param(lambda: 5, id="int"),
    pytest.param(lambda: None, id="none"),
    pytest.param(lambda: (1,), id="one"),
    pytest.param(lambda: (1, 2, 3), id="three"),
    pytest.param(lambda: [1, 2, 3, 4], id="list-of-four"),
    pytest.param(lambda: "abc", id="text"),
    pytest.param(lambda: Reads(10**6), id="long-iterator"),
    pytest.param(lambda: Reads(1), id="short-iterator"),
]


class Mapping:
    """A mapping that is not a dict: walked through its items()."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


class NamedLazy(LazyCard):
    def create_update_event(self, payload):
        return payload


@pytest.mark.parametrize("make", BAD_PAIRS)
def test_pairs_that_are_not_pairs_fail_as_unpacking_does(make):
    expected = python_unpack_error(make())
    record = Compilation(lazy_mapping={"a": NamedLazy(TextCard("a"))}, level="data")
    item = make()
    with pytest.raises(expected[0]) as info:
        record.generate_events_from_fill_data({"a": Mapping([item])})
    assert str(info.value) == expected[1]
    if isinstance(item, Reads):
        assert item.read == min(item.limit, 3)  # never read to the end

    item = make()
    page = type("P", (AsyncPage,), {"get_possible_fields": lambda self: Mapping([item])})()
    with pytest.raises(expected[0]) as info:
        page.compile("none")
    assert str(info.value) == expected[1]


def test_well_formed_pairs_from_any_iterable():
    record = Compilation(lazy_mapping={"a": NamedLazy(TextCard("a"))}, level="data")
    pairs = [["user_name", 1], iter(("is_bold", True)), (x for x in ("a_b", 2))]
    assert record.generate_events_from_fill_data({"a": Mapping(pairs)}) == [{"userName": 1, "isBold": True, "aB": 2}]


def python_walk_error(data, body):
    try:
        for key, value in data.items():
            body(data, key)
    except RuntimeError as e:
        return str(e)
    return None


def swap_first(data, key):
    """Same size, other keys: the first key is replaced by a new one."""
    if key == "a":
        del data["a"]
        data["c"] = 3


def grow(data, key):
    data[key + "!"] = 0


@pytest.mark.parametrize("mutate", [swap_first, grow], ids=["keys-swapped", "grown"])
def test_dict_changed_during_walk_fails_as_python_does(mutate):
    expected = python_walk_error({"a": 1, "b": 2}, mutate)
    assert expected is not None

    data = {"a": {}, "b": {}}

    class Mutating(LazyCard):
        def create_update_event(self, payload):
            mutate(data, self.child.name)

    lazy = {n: Mutating(TextCard(n)) for n in "abc"}
    lazy.update({n + "!": Mutating(TextCard(n + "!")) for n in "abc"})
    record = Compilation(lazy_mapping=lazy, level="data")
    with pytest.raises(RuntimeError) as info:
        record.generate_events_from_fill_data(data)
    assert str(info.value) == expected

    # fill on a legacy container walks the data the same way.
    data = {"a": 1, "b": 2}

    class Output(OutputField):
        def set_output(self, value):
            mutate(data, self.name)

    class Container:
        def children(self):
            return [Output(n) for n in ("a", "b", "c", "a!", "b!")]

    with pytest.raises(RuntimeError) as info:
        AsyncPage.fill(Container(), data, inplace=True, generate=False)
    assert str(info.value) == expected


# ---- the stream body against its Python equivalent --------------------------------------


def run_stream(make_body, make_source, stderr):
    old = sys.stderr
    sys.stderr = stderr
    try:
        return asyncio.run(drain_outcome(make_body(make_source())))
    finally:
        sys.stderr = old


class Event:
    def __init__(self, json):
        self.json = json

    def to_json(self):
        return self.json


async def events(*items):
    for item in items:
        yield item


class NoAnext:
    def __aiter__(self):
        return object()


class BadAnext:
    def __aiter__(self):
        return self

    def __anext__(self):
        return 42


def printed_exception(text):
    """The printed traceback's shape: its header, the frame names, the last line."""
    lines = text.splitlines()
    frames = [line.split(", in ")[-1] for line in lines if line.startswith('  File "')]
    return lines[:1], frames[:1], lines[-1:]


SOURCES = [
    pytest.param(lambda: [Event("x")], id="list"),
    pytest.param(lambda: iter([Event("x")]), id="plain-iterator"),
    pytest.param(lambda: 7, id="int"),
    pytest.param(lambda: NoAnext(), id="aiter-without-anext"),
    pytest.param(lambda: BadAnext(), id="anext-not-awaitable"),
    pytest.param(lambda: events(Event("a"), Event(b"bytes"), Event("c")), id="to_json-bytes"),
    pytest.param(lambda: events(Event("a"), Event(None)), id="to_json-none"),
    pytest.param(lambda: events(Event("a"), object()), id="no-to_json"),
]


def stream_as_python_does(make_source):
    """Drains both bodies over a fresh source each; gives what the native one printed."""
    expected_err, got_err = io.StringIO(), io.StringIO()
    expected = run_stream(reference_body, make_source, expected_err)
    got = run_stream(native_body, make_source, got_err)
    assert got[0] == expected[0] and got[1] is None and expected[1] is None
    assert printed_exception(got_err.getvalue()) == printed_exception(expected_err.getvalue())
    return got_err.getvalue()


@pytest.mark.parametrize("make_source", SOURCES)
def test_stream_failures_print_what_python_prints(make_source):
    assert "Traceback (most recent call last):\n" in stream_as_python_does(make_source)


class PlainAnext:
    """`__anext__` as a plain method: it ends the loop by raising StopAsyncIteration itself."""

    def __init__(self, *items):
        self.items = list(items)

    def __aiter__(self):
        return self

    def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        future = asyncio.get_running_loop().create_future()
        future.set_result(self.items.pop(0))
        return future


def vanishing_anext():
    """A source whose class loses `__anext__` after the first step."""

    class Vanishing:
        def __aiter__(self):
            return self

        async def __anext__(self):
            del Vanishing.__anext__
            return Event("a")

    return Vanishing()


@types.coroutine
def _legacy_step(item):
    yield  # a trip to the loop, as asyncio.sleep(0) makes
    return item


class LegacyAnext(PlainAnext):
    """`__anext__` returns a generator-based coroutine, which `async for` awaits."""

    def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        return _legacy_step(self.items.pop(0))


@pytest.mark.parametrize(
    "make_source",
    [
        pytest.param(lambda: PlainAnext(Event("a"), Event("b")), id="plain-anext-stops"),
        pytest.param(vanishing_anext, id="anext-deleted"),
        pytest.param(lambda: LegacyAnext(Event("a"), Event("b")), id="generator-based-coroutine"),
    ],
)
def test_stream_ends_as_python_does(make_source):
    stream_as_python_does(make_source)


def test_anext_not_awaitable_is_raised_from_the_await_error():
    async def python_loop(source):
        async for _ in source:
            pass

    with pytest.raises(TypeError) as expected:
        asyncio.run(python_loop(BadAnext()))
    errors = io.StringIO()
    run_stream(native_body, BadAnext, errors)
    assert errors.getvalue().splitlines()[-1] == "TypeError: " + str(expected.value)
    cause = expected.value.__cause__
    assert ("TypeError: " + str(cause)) in errors.getvalue()


class BrokenStream:
    def write(self, text):
        raise OSError("stderr is gone")

    def flush(self):
        pass


async def cancelled_source():
    yield Event("a")
    raise asyncio.CancelledError


async def failing_source():
    yield Event("a")
    raise ValueError("source failed")


@pytest.mark.parametrize(
    "make_source, first", [(cancelled_source, asyncio.CancelledError), (failing_source, ValueError)]
)
def test_error_in_a_handler_carries_the_handled_one_as_context(make_source, first):
    expected = run_stream(reference_body, make_source, BrokenStream())
    got = run_stream(native_body, make_source, BrokenStream())
    for chunks, error in (expected, got):
        assert chunks == ["a\n"]
        assert type(error) is OSError and str(error) == "stderr is gone"
        assert type(error.__context__) is first
